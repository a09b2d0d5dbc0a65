#include "XmlReader.h"

#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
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
} // namespace

XmlReader::XmlReader() : initialised(InitialiseLibrary()) {
    if (!initialised) {
        return;
    }
    try {
        parser = std::make_unique<xercesc::XercesDOMParser>();
        parser->setValidationScheme(xercesc::XercesDOMParser::Val_Never);
        parser->setLoadExternalDTD(false);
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

void XmlReader::ReleaseParser() {
    parser.reset();
}
