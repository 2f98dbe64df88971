/*
 * Converts the release documents between json::Value and the structs of documents.h. Decoding goes
 * through json::ObjectReader, whose finish() turns any recorded problem into the result's error,
 * including a key left unread, which the tests show as "json: unknown field". In ignore mode,
 * every key of each object, nested ones too, is claimed before finish, so nothing is left over.
 * Encoding builds objects key by key in document order, and decodeStrictJSON adds the rule that
 * the input holds exactly one JSON value.
 */
#include "protocol/documents_json.h"

#include <fmt/format.h>

#include "core/io.h"

namespace vx::protocol {
namespace {

// Marks every key of `value` (when an object) as known.
void claimAll(json::ObjectReader& reader, const json::Value* value) {
  // A null or non-object value claims nothing, so the reader's own type error stands.
  if (const json::Object* object = value ? value->if_object() : nullptr) {
    for (const auto& member : *object) reader.ignore(member.key());
  }
}

// Returns null when the value is null, not an object, or lacks the key, so lookups can be chained,
// as in member(all, name) when "components" is absent.
const json::Value* member(const json::Value* value, std::string_view key) {
  const json::Object* object = value ? value->if_object() : nullptr;
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->value();
}

void readComponents(json::ObjectReader& reader, const json::Value& parent, UnknownKeys unknown, Components& out) {
  // The nested item reader sees only its own keys, so the raw components object is kept to find
  // each component's value for claimAll.
  const json::Value* all = member(&parent, "components");
  reader.objectMap("components", [&](std::string_view name, json::ObjectReader& item) {
    Component component;
    item.string("version", component.version)
        .string("image", component.image)
        .string("digest", component.digest)
        .string("ref", component.ref);
    if (unknown == UnknownKeys::ignore) claimAll(item, member(all, name));
    out[std::string(name)] = std::move(component);
  });
}

template <class T>
Result<T> finish(json::ObjectReader& reader, const json::Value& value, UnknownKeys unknown, T out) {
  if (unknown == UnknownKeys::ignore) claimAll(reader, &value);
  // Any recorded error, whether a wrong type or an unknown key, fails the whole decode, and `out`
  // is dropped.
  if (Error err = reader.finish()) return fail(err);
  return out;
}

json::Object componentsObject(const Components& components) {
  json::Object out;
  // std::map iterates in byte order of the names, so "api" is written before "web".
  for (const auto& [name, c] : components) {
    json::Object item;
    item["version"] = c.version;
    item["image"] = c.image;
    item["digest"] = c.digest;
    item["ref"] = c.ref;
    out[name] = std::move(item);
  }
  return out;
}

}  // namespace

Result<Metadata> decodeMetadata(const json::Value& value, UnknownKeys unknown) {
  Metadata m;
  json::ObjectReader reader(value);
  reader.integer("schema_version", m.schemaVersion)
      .string("product", m.product)
      .integer("layout_version", m.layoutVersion)
      .integer("min_updater_version", m.minUpdaterVersion)
      .string("channel", m.channel)
      .string("version", m.version)
      .string("published_at", m.publishedAt)
      .string("source_commit", m.sourceCommit)
      .string("metadata_url", m.metadataURL)
      .string("offline_bundle_url", m.offlineBundleURL)
      .object("bundle", [&](json::ObjectReader& bundle) {
        bundle.string("url", m.bundle.url).string("sha256", m.bundle.sha256).integer("size", m.bundle.size);
        // The raw bundle object is looked up from the top-level value for the same reason as in
        // readComponents.
        if (unknown == UnknownKeys::ignore) claimAll(bundle, member(&value, "bundle"));
      });
  readComponents(reader, value, unknown, m.components);
  return finish(reader, value, unknown, std::move(m));
}

Result<Release> decodeRelease(const json::Value& value, UnknownKeys unknown) {
  Release r;
  json::ObjectReader reader(value);
  reader.integer("schema_version", r.schemaVersion)
      .string("product", r.product)
      .integer("layout_version", r.layoutVersion)
      .integer("min_updater_version", r.minUpdaterVersion)
      .string("version", r.version)
      .string("published_at", r.publishedAt)
      .string("source_commit", r.sourceCommit);
  readComponents(reader, value, unknown, r.components);
  return finish(reader, value, unknown, std::move(r));
}

Result<OfflineManifest> decodeOfflineManifest(const json::Value& value, UnknownKeys unknown) {
  OfflineManifest m;
  std::vector<std::pair<std::string, std::string>> files;
  json::ObjectReader reader(value);
  reader.integer("schema_version", m.schemaVersion)
      .string("product", m.product)
      .string("version", m.version)
      .stringMap("files", files);
  // Copying into the map sorts the files by path; if a path repeats, the later digest wins.
  for (auto& [path, digest] : files) m.files[path] = std::move(digest);
  return finish(reader, value, unknown, std::move(m));
}

Result<ReleaseLayout> decodeReleaseLayout(const json::Value& value, UnknownKeys unknown) {
  ReleaseLayout layout;
  const json::Value* configuration = nullptr;
  json::ObjectReader reader(value);
  reader.integer("schema_version", layout.schemaVersion)
      .integer("layout_version", layout.layoutVersion)
      .raw("configuration", configuration);
  // An absent or null configuration leaves the list empty.
  if (configuration && !configuration->is_null()) {
    const json::Array* items = configuration->if_array();
    if (!items) {
      // Matches the reader's own wording; `items` stays null, so the loop below does not run.
      reader.setError(Error::make(fmt::format("json: cannot unmarshal {} into field \"configuration\" of type array",
                                              json::kindName(*configuration))));
    }
    for (size_t i = 0; items && i < items->size(); ++i) {
      const json::Value& item = (*items)[i];
      ConfigurationLayout entry;
      json::ObjectReader entryReader(item, fmt::format("configuration.{}", i));
      entryReader.string("name", entry.name)
          .string("persistent", entry.persistent)
          .string("template", entry.templatePath)
          .string("target", entry.target)
          .stringList("legacy_persistent", entry.legacyPersistent);
      // A null entry decodes as an entry with every key absent.
      if (unknown == UnknownKeys::ignore || item.is_null()) claimAll(entryReader, &item);
      // For a null item finish is not called, so the entry is appended with every field empty.
      if (!item.is_null()) {
        if (Error err = entryReader.finish()) {
          reader.setError(err);
          // Stops at the first bad entry; the error moves to the outer reader, so the finish below
          // fails the decode.
          break;
        }
      }
      layout.configuration.push_back(std::move(entry));
    }
  }
  return finish(reader, value, unknown, std::move(layout));
}

Result<Components> decodeComponents(const json::Value& value, UnknownKeys unknown) {
  // Read as the "components" member of a wrapping object, so that messages
  // name the same paths as inside a document.
  json::Object wrapper;
  // Copies `value`. With the wrapper, a wrong type reads "components.api.ref", not "api.ref".
  wrapper["components"] = value;
  const json::Value wrapped(std::move(wrapper));
  Components out;
  json::ObjectReader reader(wrapped);
  readComponents(reader, wrapped, unknown, out);
  // No top-level claimAll is needed: the wrapper's only key, "components", is read by
  // readComponents.
  if (Error err = reader.finish()) return fail(err);
  return out;
}

json::Value toJson(const Metadata& m) {
  json::Object out;
  out["schema_version"] = m.schemaVersion;
  out["product"] = m.product;
  out["layout_version"] = m.layoutVersion;
  out["min_updater_version"] = m.minUpdaterVersion;
  out["channel"] = m.channel;
  out["version"] = m.version;
  out["published_at"] = m.publishedAt;
  out["source_commit"] = m.sourceCommit;
  out["metadata_url"] = m.metadataURL;
  // Left out when empty; an absent key decodes as empty, so a round trip gives the same struct.
  if (!m.offlineBundleURL.empty()) out["offline_bundle_url"] = m.offlineBundleURL;
  json::Object bundle;
  bundle["url"] = m.bundle.url;
  bundle["sha256"] = m.bundle.sha256;
  bundle["size"] = m.bundle.size;
  out["bundle"] = std::move(bundle);
  out["components"] = componentsObject(m.components);
  return out;
}

json::Value toJson(const Release& r) {
  json::Object out;
  out["schema_version"] = r.schemaVersion;
  out["product"] = r.product;
  out["layout_version"] = r.layoutVersion;
  out["min_updater_version"] = r.minUpdaterVersion;
  out["version"] = r.version;
  if (!r.publishedAt.empty()) out["published_at"] = r.publishedAt;
  if (!r.sourceCommit.empty()) out["source_commit"] = r.sourceCommit;
  out["components"] = componentsObject(r.components);
  return out;
}

json::Value toJson(const OfflineManifest& m) {
  json::Object out;
  out["schema_version"] = m.schemaVersion;
  out["product"] = m.product;
  out["version"] = m.version;
  json::Object files;
  for (const auto& [path, digest] : m.files) files[path] = digest;
  out["files"] = std::move(files);
  return out;
}

json::Value toJson(const ReleaseLayout& layout) {
  json::Object out;
  out["schema_version"] = layout.schemaVersion;
  out["layout_version"] = layout.layoutVersion;
  json::Array configuration;
  for (const auto& entry : layout.configuration) {
    json::Object item;
    item["name"] = entry.name;
    item["persistent"] = entry.persistent;
    item["template"] = entry.templatePath;
    item["target"] = entry.target;
    // Written only when non-empty; the round-trip test shows that an absent key decodes to an
    // empty list.
    if (!entry.legacyPersistent.empty()) {
      json::Array legacy;
      for (const auto& name : entry.legacyPersistent) legacy.emplace_back(name);
      item["legacy_persistent"] = std::move(legacy);
    }
    configuration.emplace_back(std::move(item));
  }
  out["configuration"] = std::move(configuration);
  return out;
}

json::Value toJson(const Components& components) { return componentsObject(components); }

Error decodeStrictJSON(std::string_view data, std::string_view label,
                       const std::function<Error(const json::Value&)>& decode) {
  json::Decoder decoder(data);
  auto first = decoder.next();
  // Empty input reads "decode LABEL: EOF".
  if (!first) return errorf("decode {}: {}", label, first.error());
  // A decode error of the first value is reported before any trailing data is looked at.
  if (Error err = decode(*first)) return errorf("decode {}: {}", label, err);
  auto second = decoder.next();
  // Any second value is refused, as in "{}{}" or "{}\n[1]".
  if (second) return errorf("{} contains multiple JSON values", label);
  // Only white space after the value ends in errEOF; anything else, such as the "x" in "{} x", is
  // a syntax error given with the decode prefix.
  if (!is(second.error(), errEOF())) return errorf("decode {}: {}", label, second.error());
  return {};
}

}  // namespace vx::protocol
