#pragma once

#include <cstddef>
#include <memory>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class XercesDOMParser;
XERCES_CPP_NAMESPACE_END

class ProfileParser;

// Keeps the XML library initialised for as long as it exists (one balanced
// Initialize/Terminate per object, copies included) and owns the DOM parser that reads one
// profile file. A copy never reads a file, so it counts as an initialisation but has no parser
// of its own; the parser is also released once its profile has been read.
//
// The parser reads untrusted files: it never validates, reads a DOCTYPE's internal subset but
// fetches no external entity or DTD (each reads as empty and is counted), caps entity
// expansions, and never reports through an error handler or exception of its own.
class XmlReader final {
  public:
    XmlReader();
    XmlReader(const XmlReader& other);
    XmlReader& operator=(const XmlReader& other);
    ~XmlReader();

    // The parser, or nullptr when the library failed to initialise, the parser could not be
    // created, or it has been released. Never use a null parser to read.
    xercesc::XercesDOMParser* Parser() const;
    void ReleaseParser();

    // Elements whose start tag the last parse read but whose end tag it never reached: 0 after
    // a complete document; after a parse that stopped part-way, the open elements are the
    // document element and, below it, each time the last element child, this many deep.
    std::size_t UnclosedElements() const;
    // External entities the last parse asked for and got nothing (0 when none was referenced).
    std::size_t RefusedEntities() const;

  private:
    bool initialised = false;
    std::unique_ptr<ProfileParser> parser;
};
