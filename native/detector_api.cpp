// The C entry points of libportraitcut over one process-wide FaceDetector.
#include "portraitcut/detector_api.h"

#include <string>

#include "portraitcut/face_crop.hpp"

namespace {

portraitcut::FaceDetector& detector() {
  static portraitcut::FaceDetector instance;
  return instance;
}

}  // namespace

extern "C" {

PORTRAITCUT_API int PORTRAITCUT_CALL detector_init(const char* model_path) {
  if (model_path == nullptr || *model_path == '\0') return portraitcut::kBadArgument;
  try {
    return detector().load_model_file(model_path);
  } catch (...) {  // nothing may cross the C boundary
    return portraitcut::kInternalError;
  }
}

PORTRAITCUT_API int PORTRAITCUT_CALL detector_crop(const char* source, const char* output) {
  if (source == nullptr || output == nullptr) return portraitcut::kBadArgument;
  try {
    return detector().crop_file(source, output);
  } catch (...) {  // nothing may cross the C boundary
    return portraitcut::kInternalError;
  }
}

}  // extern "C"
