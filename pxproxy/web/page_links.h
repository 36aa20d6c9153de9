// The subresources a page names: what a browser fetches to show it, read
// out of markup and style sheets that are outside input. Every reader is
// one pass over its text with bounded output, so that hostile markup costs
// time in proportion to its size and no more memory than the links kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The most a link may take, and the most links one text gives.
const size_t PX_LINK_MAX = 2048;

// The references a document names, in its order: style sheets (and
// preloads) of <link>, <script src>, <img src>, and url()/@import of its
// <style> elements and style attributes; nothing inside comments, scripts
// or other raw text. Character references &amp; and &#..; are undone. The
// first <base href> goes to *base (empty without one). At most most.
void PxHtmlLinks(std::string_view html, size_t most, std::vector<std::string> *out, std::string *base);
// The references of a style sheet: url() and @import, comments skipped.
void PxCssLinks(std::string_view css, size_t most, std::vector<std::string> *out);
// An http:// reference resolved against an absolute http:// URL, in the
// form a browser asks a proxy for it: host in lower case, no :80, dot
// segments removed, no fragment. False for other schemes, for a reference
// to the document itself, and for anything with a byte a request line
// cannot carry as it is (blanks, controls, quotes, backslashes, non-ASCII)
// or longer than PX_LINK_MAX.
bool PxResolveLink(const std::string &base, const std::string &reference, std::string *absolute);
