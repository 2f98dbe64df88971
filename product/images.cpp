#include "product/images.h"

#include <algorithm>
#include <map>

#include "core/fs.h"
#include "core/json.h"
#include "product/paths.h"
#include "steps/docker/load_images.h"

namespace vx::product {

namespace {

// A release manifest is a few kilobytes; anything near this is not one.
constexpr size_t kManifestLimit = 1 << 20;

struct Component {
  std::string version;
  std::string image;
  std::string ref;
};

// The components of a release manifest, by name. Keys the installer does
// not use are ignored here; the update service checks the whole document.
Result<std::map<std::string, Component>> readComponents(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  auto typeError = [](const std::string& field, const json::Value& v, std::string_view type) {
    return Error::make(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", json::kindName(v),
                                   field, type));
  };
  if (!doc->is_object()) {
    return fail(Error::make(fmt::format("json: cannot unmarshal {} into document of type object", json::kindName(*doc))));
  }
  std::map<std::string, Component> out;
  const json::Object& root = doc->as_object();
  auto it = root.find("components");
  if (it == root.end() || it->value().is_null()) return out;
  if (!it->value().is_object()) return fail(typeError("components", it->value(), "object"));
  for (const auto& entry : it->value().as_object()) {
    std::string name(entry.key());
    std::string path = "components." + name;
    if (entry.value().is_null()) {
      out[name] = {};
      continue;
    }
    if (!entry.value().is_object()) return fail(typeError(path, entry.value(), "object"));
    Component component;
    for (auto [key, target] : {std::pair<const char*, std::string*>{"version", &component.version},
                               {"image", &component.image},
                               {"ref", &component.ref}}) {
      auto field = entry.value().as_object().find(key);
      if (field == entry.value().as_object().end() || field->value().is_null()) continue;
      if (!field->value().is_string()) return fail(typeError(path + "." + key, field->value(), "string"));
      *target = std::string(field->value().as_string());
    }
    out[name] = std::move(component);
  }
  return out;
}

}  // namespace

Error pullVerifiedImages(const Context& ctx, Writer& output, const std::string& root, command::Runner& runner) {
  std::string path = joinPath(root, "release.json");
  auto text = readFileLimited(path, kManifestLimit,
                              Error::make(fmt::format("{} is larger than {} bytes", path, kManifestLimit)));
  if (!text) return errorf("read release manifest: {}", text.error());
  auto components = readComponents(*text);
  if (!components) return errorf("decode release manifest: {}", components.error());
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, component] : *components) {
    if (component.ref.empty() || component.image.empty() || component.version.empty()) {
      return errorf("release component {} is incomplete", name);
    }
    // An argument that starts with a dash would reach docker as an option.
    if (component.ref.starts_with('-') || component.image.starts_with('-')) {
      return errorf("release component {} is invalid", name);
    }
    if (Error err = runner.run(ctx, output, {.name = "docker", .args = {"pull", component.ref}})) {
      return errorf("pull verified image {}: {}", name, err);
    }
    std::string tag = component.image + ":" + component.version;
    if (Error err = runner.run(ctx, output, {.name = "docker", .args = {"tag", component.ref, tag}})) {
      return errorf("tag verified image {}: {}", name, err);
    }
  }
  return {};
}

workflow::Step acquireImagesStep(const Config& config, const Paths& paths) {
  return workflow::Step{
      .id = "acquire-images",
      .title = "Подготовка Docker-образов",
      .description = "Загружаем offline-образы или проверенные digest-pinned online-образы.",
      .run =
          [&config, root = paths.root](const Context& ctx, Writer& output) -> Error {
            if (Error err = ctx.err()) return err;
            if (config.noPull) return output.write("Загрузка образов пропущена по --no-pull\n");
            if (!config.offlineImages.empty()) {
              workflow::Step load = steps::docker::loadImages({.runner = config.runner, .directory = config.offlineImages});
              return load.run(ctx, output);
            }
            return pullVerifiedImages(ctx, output, root, *config.runner);
          },
  };
}

}  // namespace vx::product
