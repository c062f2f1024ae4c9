/*
 * Checks a model directory by loading it whole and keeping nothing.
 */
#include "model_check.h"

#include "language_model.h"

namespace plumaris {

void check_model_directory(const std::string& model_dir) { load_model_directory(model_dir); }

}  // namespace plumaris
