// Making the release's container images present on the host.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"
#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "product/config.h"
#include "product/paths.h"
#include "workflow/plan.h"

namespace vx::product {

// "acquire-images": skipped with --no-pull, loaded from the offline
// archives when given, otherwise pulled by digest.
workflow::Step acquireImagesStep(const Config& config, const Paths& paths);

// Pulls every component of root/release.json by its digest reference, in
// name order, and tags it with the image:version the Compose files use.
Error pullVerifiedImages(const Context& ctx, Writer& output, const std::string& root, command::Runner& runner);

}  // namespace vx::product
