// The operation journal: progress of an update, step by step, so that a
// repeated update of the same target resumes after its last completed step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "installer/product.h"
#include "workflow/plan.h"

namespace vx::installer {

// "operation already completed": the same update already finished; the
// run is a successful no-op.
const Error& errOperationAlreadyCompleted();

struct OperationJournal {
  int schemaVersion = 1;
  std::string product;
  std::string version;
  std::string operation;
  std::string identity;
  std::string previousRelease;
  std::string state;  // "running", "failed" or "completed"
  // The step being run; after a failure or an interruption still that step.
  std::string currentStep;
  // Completed step IDs in completion order.
  std::vector<std::string> completed;
  int attempts = 0;
  SystemTime updatedAt;
  // Where the journal is written; not stored.
  std::string path;

  // Stamps the time and replaces the file atomically.
  Error persist();
  // persist() with a given time.
  Error persistAt(SystemTime now);
};

// The file form: two-space indented JSON, empty optional keys omitted, one
// trailing newline.
std::string encodeOperationJournal(const OperationJournal& journal);

// No journal (and no error) when the file does not exist.
Result<std::optional<OperationJournal>> loadOperationJournal(const std::string& path);

// For an update of a product with a journal: starts or resumes the journal
// and wraps every step so that progress is recorded and completed steps are
// skipped. Other operations get the plan unchanged.
Result<workflow::Plan> prepareJournalPlan(const Operation& operation, const Product& product, workflow::Plan plan);

}  // namespace vx::installer
