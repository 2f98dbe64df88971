#include "product/images.h"

#include "core/fs.h"
#include "core/json.h"
#include "product/paths.h"
#include "protocol/documents_json.h"
#include "steps/docker/load_images.h"

namespace vx::product {

namespace {

// A release manifest is a few kilobytes; anything near this is not one.
constexpr size_t kManifestLimit = 1 << 20;

}  // namespace

Error pullVerifiedImages(const Context& ctx, Writer& output, const std::string& root, command::Runner& runner) {
  std::string path = joinPath(root, "release.json");
  auto text = readFileLimited(path, kManifestLimit,
                              Error::make(fmt::format("{} is larger than {} bytes", path, kManifestLimit)));
  if (!text) return errorf("read release manifest: {}", text.error());
  auto doc = json::parse(*text);
  if (!doc) return errorf("decode release manifest: {}", doc.error());
  // The installer reads the images only; the update service checks the
  // whole document against the signed metadata.
  auto release = protocol::decodeRelease(*doc, protocol::UnknownKeys::ignore);
  if (!release) return errorf("decode release manifest: {}", release.error());
  // Components are kept in ascending byte order of their names.
  for (const auto& [name, component] : release->components) {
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
