#include "XmlReader.h"

#include "DocumentArena.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

namespace {

bool InitialiseLibrary() {
    try {
        xercesc::XMLPlatformUtils::Initialize();
        return true;
    } catch (const xercesc::XMLException&) {
        // The library's message is of no use to the user; a reader without a library simply
        // never reads.
        return false;
    }
}

// Every external entity, DTD or schema the library asks for reads as empty: a profile file
// never needs one, and fetching one could read local files or reach the network (the library
// is built with a URL client). Parameter entities land here too. Each refusal is counted, so
// that a file whose content depended on one is not taken as read whole.
class RefusingResolver final : public xercesc::XMLEntityResolver {
  public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier*) override {
        ++refused;
        static const XMLByte nothing[1] = {0};
        // The library adopts and deletes the returned source.
        return new xercesc::MemBufInputSource(nothing, 0, u"refused", false);
    }

    std::size_t refused = 0;
};

// Objects the parser only points at; as a base listed first they outlive the parser base. The
// arena also holds the documents the parser makes, so those must go before the parser does.
struct ParserGuards {
    RefusingResolver resolver;
    xercesc::SecurityManager securityManager;
    DocumentArena arena;
};

} // namespace

// The DOM parser plus a count of the elements that are open when a parse stops, so that the
// reader can leave out elements that a truncated or malformed file never finished.
class ProfileParser final : private ParserGuards, public xercesc::XercesDOMParser {
  public:
    ProfileParser() : xercesc::XercesDOMParser(nullptr, &arena) {
        setValidationScheme(Val_Never);
        setLoadExternalDTD(false);
        setDoNamespaces(false);
        setDoSchema(false);
        setLoadSchema(false);
        setDoXInclude(false);
        setDisableDefaultEntityResolution(true);
        setXMLEntityResolver(&resolver);
        // A DOCTYPE (as an XML editor may add one) is read: its external parts are never
        // fetched (no external DTD is loaded, every external entity resolves to nothing through
        // the resolver) and entity expansion is capped, which ends the parse of a bomb as a
        // fatal error. The writer uses no entities at all.
        securityManager.setEntityExpansionLimit(100);
        setSecurityManager(&securityManager);
    }

    std::size_t openElements = 0;

    std::size_t RefusedEntities() const { return resolver.refused; }

  protected:
    void startDocument() override {
        openElements = 0;
        resolver.refused = 0;
        layoutOnlyParent = false;
        XercesDOMParser::startDocument();
    }

    // The line breaks and tabs between the elements of a profile file would be one text node
    // per line, each costing the library as much as an element to append. Text whose parent is
    // the document element or a "Profile" child of it is never part of a text the reader takes
    // (those are taken only of the children of a "Profile" element, and neither of these
    // parents can lie inside one), so whitespace there is left out of the document. Text
    // anywhere else is kept as it stands.
    void docCharacters(const XMLCh* const chars, const XMLSize_t length,
                       const bool cdataSection) override {
        if (!cdataSection && layoutOnlyParent && IsXmlSpace(chars, length)) {
            return;
        }
        XercesDOMParser::docCharacters(chars, length, cdataSection);
    }

    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                      const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                      const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override {
        // For an empty element the base class calls endElement itself, which balances this.
        ++openElements;
        if (openElements == 2) {
            secondLevelIsProfile = xercesc::XMLString::equals(elemDecl.getFullName(), u"Profile");
        }
        UpdateLayoutOnlyParent();
        XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty,
                                      isRoot);
    }

    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                    const bool isRoot, const XMLCh* const elemPrefix) override {
        if (openElements > 0) {
            --openElements;
        }
        UpdateLayoutOnlyParent();
        XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
    }

  private:
    static bool IsXmlSpace(const XMLCh* chars, XMLSize_t length) {
        for (XMLSize_t i = 0; i < length; ++i) {
            const XMLCh c = chars[i];
            if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r') {
                return false;
            }
        }
        return true;
    }

    // The innermost open element is the document element, or a "Profile" element directly
    // below it.
    void UpdateLayoutOnlyParent() {
        layoutOnlyParent = openElements == 1 || (openElements == 2 && secondLevelIsProfile);
    }

    // Whether the open element at depth 2 (a child of the document element) is "Profile";
    // only meaningful while openElements >= 2.
    bool secondLevelIsProfile = false;
    bool layoutOnlyParent = false;
};

XmlReader::XmlReader() : initialised(InitialiseLibrary()) {
    if (!initialised) {
        return;
    }
    try {
        parser = std::make_unique<ProfileParser>();
    } catch (const xercesc::XMLException&) {
        parser.reset();
    }
}

XmlReader::XmlReader(const XmlReader&) : initialised(InitialiseLibrary()) {}

XmlReader& XmlReader::operator=(const XmlReader&) {
    // Each object keeps its own initialisation; a copy target has nothing to read with.
    parser.reset();
    return *this;
}

XmlReader::~XmlReader() {
    // The parser must go before the library that it lives in.
    parser.reset();
    if (initialised) {
        xercesc::XMLPlatformUtils::Terminate();
    }
}

xercesc::XercesDOMParser* XmlReader::Parser() const {
    return parser.get();
}

void XmlReader::ReleaseParser() {
    parser.reset();
}

std::size_t XmlReader::UnclosedElements() const {
    return parser != nullptr ? parser->openElements : 0;
}

std::size_t XmlReader::RefusedEntities() const {
    return parser != nullptr ? parser->RefusedEntities() : 0;
}
