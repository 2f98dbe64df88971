/*
 * Finds the first well-formed PEM block. It scans for a BEGIN line, reads its type, skips header
 * lines, matches the END line and base64-decodes what lies between. nextLine normalises each line
 * it reads, and withoutSpacesAndTabs removes blanks from the body before decoding. A candidate
 * that fails any check is dropped, and the scan resumes from where it stopped, past that BEGIN
 * line.
 */
#include "release/pem.h"

#include "release/base64.h"

namespace vx::release {
namespace {

// Both markers carry a leading newline so that they match only at the start of a line; the very
// start of the text is matched through substr(1).
constexpr std::string_view beginMarker = "\n-----BEGIN ";
constexpr std::string_view endMarker = "\n-----END ";
constexpr std::string_view dashes = "-----";

// The text up to the next newline (without a \r before it, then without
// trailing spaces and tabs) and what follows that newline.
std::pair<std::string_view, std::string_view> nextLine(std::string_view data) {
  const size_t newline = data.find('\n');
  std::string_view line = data.substr(0, newline);
  std::string_view rest;
  if (newline != std::string_view::npos) {
    rest = data.substr(newline + 1);
    // A \r is dropped only when a newline follows it. When there is no newline, rest stays empty.
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const size_t last = line.find_last_not_of(" \t");
  line = last == std::string_view::npos ? std::string_view{} : line.substr(0, last + 1);
  return {line, rest};
}

std::string withoutSpacesAndTabs(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  std::string_view rest = text;
  while (true) {
    // Only at the very start of the text may a BEGIN line lack a newline before it, so
    // "x-----BEGIN" is never found.
    if (rest.starts_with(beginMarker.substr(1))) {
      rest.remove_prefix(beginMarker.size() - 1);
    } else if (const size_t at = rest.find(beginMarker); at != std::string_view::npos) {
      rest.remove_prefix(at + beginMarker.size());
    } else {
      return std::nullopt;
    }

    auto [typeLine, afterType] = nextLine(rest);
    rest = afterType;
    // A type line without closing dashes, as in "-----BEGIN K----", is no candidate.
    if (!typeLine.ends_with(dashes)) continue;
    typeLine.remove_suffix(dashes.size());

    bool hasHeaders = false;
    while (true) {
      // Text that ends among header lines stops the whole search, not just this candidate.
      if (rest.empty()) return std::nullopt;
      auto [line, next] = nextLine(rest);
      // The first line without ':' ends the headers and is left in rest, so a blank line after
      // them stays part of the body.
      if (line.find(':') == std::string_view::npos) break;
      hasHeaders = true;
      rest = next;
    }

    size_t endIndex = 0;
    size_t trailerIndex = 0;
    // Without headers the END line may follow at once, with no newline before it.
    if (!hasHeaders && rest.starts_with(endMarker.substr(1))) {
      trailerIndex = endMarker.size() - 1;
    } else {
      endIndex = rest.find(endMarker);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + endMarker.size();
    }

    std::string_view trailer = rest.substr(trailerIndex);
    // The END line must hold exactly the type and the dashes: for type K that is the 6 characters
    // "K-----".
    const size_t trailerSize = typeLine.size() + dashes.size();
    if (trailer.size() < trailerSize) continue;
    const std::string_view restOfEndLine = trailer.substr(trailerSize);
    trailer = trailer.substr(0, trailerSize);
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(dashes)) continue;
    // Anything but blanks after the END dashes, as in "-----END K-----trailing text", rejects the
    // block.
    if (!nextLine(restOfEndLine).first.empty()) continue;

    // endIndex is 0 when END follows the type line at once, which gives an empty body.
    auto bytes = decodeBase64(withoutSpacesAndTabs(rest.substr(0, endIndex)));
    if (!bytes) continue;
    return PemBlock{std::string(typeLine), std::move(*bytes)};
  }
}

}  // namespace vx::release
