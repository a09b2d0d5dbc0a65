#include "storage/XmlReader.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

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

// The SAX2 parser, reading XML 1.0 and 1.1 only: its scanner takes any version that starts
// with "1." (even one that runs past the line with the text of the file), and a version the
// program does not know says the file is not what it expects. Such a file stops the parse
// before its first element, as a fatal error would.
class VersionCheckingReader final : public xercesc::SAX2XMLReaderImpl {
  public:
    void XMLDecl(const XMLCh* const version, const XMLCh* const encoding,
                 const XMLCh* const standalone, const XMLCh* const actualEncoding) override {
        using xercesc::XMLString;
        using xercesc::XMLUni;
        if (version != nullptr && *version != 0 &&
            !XMLString::equals(version, XMLUni::fgVersion1_0) &&
            !XMLString::equals(version, XMLUni::fgVersion1_1)) {
            throw xercesc::SAXException(u"unsupported XML version");
        }
        SAX2XMLReaderImpl::XMLDecl(version, encoding, standalone, actualEncoding);
    }
};

} // namespace

// The SAX2 parser and the objects it only points at, which are declared first so that they
// outlive it.
class ProfileParser final {
  public:
    ProfileParser() {
        using xercesc::XMLUni;
        reader.setFeature(XMLUni::fgSAX2CoreValidation, false);
        reader.setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
        reader.setFeature(XMLUni::fgXercesSchema, false);
        reader.setFeature(XMLUni::fgXercesLoadSchema, false);
        reader.setFeature(XMLUni::fgXercesLoadExternalDTD, false);
        reader.setFeature(XMLUni::fgXercesDisableDefaultEntityResolution, true);
        reader.setXMLEntityResolver(&resolver);
        // A DOCTYPE (as an XML editor may add one) is read: its external parts are never
        // fetched (no external DTD is loaded, every external entity resolves to nothing through
        // the resolver) and entity expansion is capped, which ends the parse of a bomb as a
        // fatal error. The writer uses no entities at all.
        securityManager.setEntityExpansionLimit(100);
        reader.setProperty(XMLUni::fgXercesSecurityManager, &securityManager);
    }

    RefusingResolver resolver;
    xercesc::SecurityManager securityManager;
    VersionCheckingReader reader;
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

xercesc::SAX2XMLReader* XmlReader::Parser() const {
    return parser != nullptr ? &parser->reader : nullptr;
}

void XmlReader::ReleaseParser() {
    parser.reset();
}

std::size_t XmlReader::RefusedEntities() const {
    return parser != nullptr ? parser->resolver.refused : 0;
}
