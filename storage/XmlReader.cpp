#include "XmlReader.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>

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
// is built with a URL client). Parameter entities land here too.
class RefusingResolver final : public xercesc::XMLEntityResolver {
  public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier*) override {
        static const XMLByte nothing[1] = {0};
        // The library adopts and deletes the returned source.
        return new xercesc::MemBufInputSource(nothing, 0, u"refused", false);
    }
};

// Objects the parser only points at; as a base listed first they outlive the parser base.
struct ParserGuards {
    RefusingResolver resolver;
    xercesc::SecurityManager securityManager;
};

} // namespace

// The DOM parser plus a count of the elements that are open when a parse stops, so that the
// reader can leave out elements that a truncated or malformed file never finished.
class ProfileParser final : private ParserGuards, public xercesc::XercesDOMParser {
  public:
    ProfileParser() {
        setValidationScheme(Val_Never);
        setLoadExternalDTD(false);
        setDoNamespaces(false);
        setDoSchema(false);
        setLoadSchema(false);
        setDoXInclude(false);
        setDisableDefaultEntityResolution(true);
        setXMLEntityResolver(&resolver);
        // Only reached if a DOCTYPE ever got through; the writer uses no entities at all.
        securityManager.setEntityExpansionLimit(100);
        setSecurityManager(&securityManager);
        // A DOCTYPE is the only way to declare entities (the source of expansion bombs and
        // external reads); profile files never carry one, so it ends the parse like any other
        // fatal error.
        getScanner()->setDisallowDTD(true);
    }

    std::size_t openElements = 0;

  protected:
    void startDocument() override {
        openElements = 0;
        XercesDOMParser::startDocument();
    }

    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                      const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                      const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override {
        // For an empty element the base class calls endElement itself, which balances this.
        ++openElements;
        XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty,
                                      isRoot);
    }

    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId,
                    const bool isRoot, const XMLCh* const elemPrefix) override {
        if (openElements > 0) {
            --openElements;
        }
        XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
    }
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
