// The step that loads Docker images from archives for offline installs.
#pragma once

#include <memory>
#include <string>

#include "command/command.h"
#include "workflow/plan.h"

namespace vx::steps::docker {

struct LoadImagesConfig {
  std::string id;           // empty: "load-docker-images"
  std::string title;        // empty: "Загрузка Docker-образов"
  std::string description;
  std::shared_ptr<command::Runner> runner;  // null: the plain ExecRunner
  std::string binary;                       // empty: "docker"
  std::string directory;                    // holds the archives
  std::string pattern;                      // archive file names; empty: "*.tar"
};

// Runs `docker load --input` for every non-directory entry of the directory
// whose name matches the pattern (see NamePattern), in byte order of the
// paths, stopping at the first failure.
workflow::Step loadImages(LoadImagesConfig config);

}  // namespace vx::steps::docker
