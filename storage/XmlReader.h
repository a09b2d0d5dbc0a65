#pragma once

#include <cstddef>
#include <memory>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class SAX2XMLReader;
XERCES_CPP_NAMESPACE_END

class ProfileParser;

// Keeps the XML library initialised for as long as it exists (one balanced
// Initialize/Terminate per object, copies included) and owns the streaming parser that reads
// one profile file. A copy never reads a file, so it counts as an initialisation but has no
// parser of its own; the parser is also released once its profile has been read.
//
// The parser reads untrusted files: it never validates, reads a DOCTYPE's internal subset but
// fetches no external entity or DTD (each reads as empty and is counted), caps entity
// expansions, and has no error handler: the first fatal error ends a parse with an exception.
class XmlReader final {
  public:
    XmlReader();
    XmlReader(const XmlReader& other);
    XmlReader& operator=(const XmlReader& other);
    ~XmlReader();

    // The parser, or nullptr when the library failed to initialise, the parser could not be
    // created, or it has been released. Never use a null parser to read.
    xercesc::SAX2XMLReader* Parser() const;
    void ReleaseParser();

    // External entities the parser asked for and got nothing, over every parse since it was
    // made (0 without a parser).
    std::size_t RefusedEntities() const;

  private:
    bool initialised = false;
    std::unique_ptr<ProfileParser> parser;
};
