#pragma once

#include <memory>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class XercesDOMParser;
XERCES_CPP_NAMESPACE_END

// Keeps the XML library initialised for as long as it exists (one balanced
// Initialize/Terminate per object, copies included) and owns the DOM parser that reads one
// profile file. A copy never reads a file, so it counts as an initialisation but has no parser
// of its own; the parser is also released once its profile has been read.
class XmlReader final {
  public:
    XmlReader();
    XmlReader(const XmlReader& other);
    XmlReader& operator=(const XmlReader& other);
    ~XmlReader();

    // The parser, or nullptr when the library failed to initialise, the parser could not be
    // created, or it has been released. Never use a null parser to read.
    xercesc::XercesDOMParser* Parser() const { return parser.get(); }
    void ReleaseParser();
    bool Initialised() const { return initialised; }

  private:
    bool initialised = false;
    std::unique_ptr<xercesc::XercesDOMParser> parser;
};
