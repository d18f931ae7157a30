/* C entry points of libportraitcut, called by name through a dynamic-library loader.
 *
 * detector_init(model_path): loads the detector model from the file at model_path; one
 *   model serves every later crop of the process, and a new call replaces it.
 * detector_crop(source, output): reads the photo at source, finds its largest face and
 *   writes that face, with a margin, to output (image type from the output's extension).
 *
 * Paths are NUL-terminated byte strings and are only read. Both return 0 on success and a
 * negative status otherwise (see portraitcut::Status in face_crop.hpp):
 *   -1 no face, -2 unreadable source, -3 unwritable output, -4 no model loaded,
 *   -5 null or empty path, -6 unreadable model file, -7 not a model file, -8 internal error.
 * Both may be called from several threads at once. */
#ifndef PORTRAITCUT_DETECTOR_API_H
#define PORTRAITCUT_DETECTOR_API_H

#if defined(_WIN32)
#define PORTRAITCUT_API __declspec(dllexport)
#define PORTRAITCUT_CALL __stdcall
#else
#define PORTRAITCUT_API __attribute__((visibility("default")))
#define PORTRAITCUT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

PORTRAITCUT_API int PORTRAITCUT_CALL detector_init(const char* model_path);
PORTRAITCUT_API int PORTRAITCUT_CALL detector_crop(const char* source, const char* output);

#ifdef __cplusplus
}
#endif

#endif
