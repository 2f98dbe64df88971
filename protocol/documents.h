// The release documents both programs read: release.json, metadata.json,
// offline-manifest.json and release-layout.json, and the value patterns
// their fields follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vx::protocol {

// The updater protocol this code implements; metadata may not require more.
inline constexpr int64_t updaterProtocolVersion = 3;

// Largest signed document (metadata.json, offline-manifest.json,
// release.json) and largest signature file read.
inline constexpr size_t maxDocumentSize = 2097152;
inline constexpr size_t maxSignatureSize = 4096;

// Product identifiers and channel names: [a-z0-9][a-z0-9._-]*.
bool isProductName(std::string_view s);
// "v" and three dot-separated decimal numbers without leading zeros.
bool isReleaseVersion(std::string_view s);
// SHA-256 in lower-case hexadecimal (64 digits).
bool isFileDigest(std::string_view s);
// "sha256:" and a file digest.
bool isImageDigest(std::string_view s);

// A container image of the product, pinned by digest.
struct Component {
  std::string version;
  std::string image;   // repository name without tag
  std::string digest;  // "sha256:..."
  std::string ref;     // ends with "@" + digest

  bool operator==(const Component&) const = default;
};

// Components by name, in byte order of the names.
using Components = std::map<std::string, Component>;

// The deploy archive of a release.
struct Bundle {
  std::string url;
  std::string sha256;
  int64_t size = 0;

  bool operator==(const Bundle&) const = default;
};

// metadata.json: the signed description of a release in the feed.
struct Metadata {
  int64_t schemaVersion = 0;
  std::string product;
  int64_t layoutVersion = 0;
  int64_t minUpdaterVersion = 0;
  std::string channel;
  std::string version;
  std::string publishedAt;
  std::string sourceCommit;
  std::string metadataURL;
  std::string offlineBundleURL;  // omitted when empty
  Bundle bundle;
  Components components;

  bool operator==(const Metadata&) const = default;
};

// release.json at the root of every release directory.
struct Release {
  int64_t schemaVersion = 0;
  std::string product;
  int64_t layoutVersion = 0;
  int64_t minUpdaterVersion = 0;
  std::string version;
  std::string publishedAt;   // omitted when empty
  std::string sourceCommit;  // omitted when empty
  Components components;

  bool operator==(const Release&) const = default;
};

// offline-manifest.json: the digest of every other file of an offline bundle.
struct OfflineManifest {
  int64_t schemaVersion = 0;
  std::string product;
  std::string version;
  std::map<std::string, std::string> files;  // bundle-relative path -> file digest

  bool operator==(const OfflineManifest&) const = default;
};

// One persistent configuration file of a release.
struct ConfigurationLayout {
  std::string name;
  std::string persistent;                    // file name in the configuration directory
  std::string templatePath;                  // key "template"
  std::string target;                        // release-relative path of the link
  std::vector<std::string> legacyPersistent;  // omitted when empty

  bool operator==(const ConfigurationLayout&) const = default;
};

// release-layout.json.
struct ReleaseLayout {
  int64_t schemaVersion = 0;
  int64_t layoutVersion = 0;
  std::vector<ConfigurationLayout> configuration;

  bool operator==(const ReleaseLayout&) const = default;
};

}  // namespace vx::protocol
