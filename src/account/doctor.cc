#include "account/doctor.h"

namespace vexlin {

Status doctor(const Config& config) { return Error("doctor is not available yet"); }

}  // namespace vexlin
