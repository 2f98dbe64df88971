// The step that creates an environment file from its template or adds the
// template's missing keys to it.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "workflow/plan.h"

namespace vx::steps::files {

struct SyncEnvConfig {
  std::string id;     // empty: "sync-env"
  std::string title;  // empty: "Подготовка конфигурации"
  std::string description;
  std::string templatePath;
  std::string target;
  mode_t mode = 0;  // 0: 0600
};

// A missing target becomes a copy of the template ("Создан <target>");
// otherwise the template's assignments of keys the target lacks are
// appended, leaving the operator's lines untouched ("Добавлено параметров: N").
workflow::Step syncEnv(SyncEnvConfig config);

struct SyncResult {
  int added = 0;
  bool created = false;
};

// The work of the step without its output.
Result<SyncResult> syncEnvFile(const std::string& templatePath, const std::string& target, mode_t mode);

}  // namespace vx::steps::files
