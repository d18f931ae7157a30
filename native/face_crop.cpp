/*
 * Reads a photo's bytes, decodes them, finds faces with a cascade classifier and writes the
 * largest face, widened by a margin, as a newly encoded image. crop_file drives the whole path:
 * read_file, decode_image, find_crop (detect, then largest, then with_margin), extension_of,
 * imencode and write_file. The classifier is state shared between threads and guarded by mutex_.
 * load_model and load_model_file replace it, or clear it on any failure. detect throws
 * std::logic_error when no model is loaded, and crop_file turns that into kNotInitialised, so a
 * model must be loaded before any crop can succeed.
 */
#include "portraitcut/face_crop.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>

namespace portraitcut {

namespace {

// Whole-file reads; false when the file cannot be opened or read (a folder included).
bool read_file(const std::string& path, std::string* out) {
  // Binary mode keeps line-ending translation from altering image or model bytes.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  // The buffer is cleared only after the open succeeds, so a failed open leaves the caller's
  // string untouched.
  out->clear();
  char chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out->append(chunk, n);
  // fread returns 0 both at end of file and on error, so ferror is what tells a complete read from
  // a failed one.
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Writes the whole buffer or nothing: a failed write leaves no partial file behind.
bool write_file(const std::string& path, const std::vector<uchar>& data) {
  {
    // trunc discards any earlier content of the file. If the write fails, the partial file is
    // removed below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.flush();
    // Success returns from inside the block. On failure the block ends first, so the stream is
    // closed before the file is removed.
    if (out) return true;
  }
  // This is reached only after a failed write or flush. A failed open returns earlier and removes
  // nothing.
  std::remove(path.c_str());
  return false;
}

// The extension of `path` with its dot (".jpg"), or empty when it has none.
std::string extension_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  // A dot before the last '/' belongs to a folder name, so "out.d/crop" has no extension. Only '/'
  // counts as a separator.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

}  // namespace

cv::Rect with_margin(const cv::Rect& face, const cv::Size& bounds, double margin) {
  // Example: a 100x80 face with margin 0.3 gives dx 30 and dy 24, so the wide rect is 160x128 and
  // starts 30 px left of and 24 px above the face. Intersecting with the image keeps it inside the
  // bounds.
  int dx = static_cast<int>(std::lround(face.width * margin));
  int dy = static_cast<int>(std::lround(face.height * margin));
  cv::Rect wide(face.x - dx, face.y - dy, face.width + 2 * dx, face.height + 2 * dy);
  return wide & cv::Rect(cv::Point(0, 0), bounds);
}

cv::Rect largest(const std::vector<cv::Rect>& faces) {
  // best starts empty with area 0, so only a strictly larger area replaces it. Ties keep the first
  // face, and an empty list yields area 0, which find_crop reads as no face.
  cv::Rect best;
  for (const cv::Rect& face : faces) {
    if (face.area() > best.area()) best = face;
  }
  return best;
}

cv::Mat decode_image(const std::string& bytes) {
  // Larger inputs than one Mat row can index are no photo this library takes.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return cv::Mat();
  // The Mat borrows the string's storage without copying, so `bytes` must stay alive while `raw`
  // is used.
  cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data()));
  try {
    return cv::imdecode(raw, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return cv::Mat();  // a damaged file some decoder rejects by throwing
  }
}

FaceDetector::FaceDetector(DetectorOptions options) : options_(options) {}
FaceDetector::~FaceDetector() = default;

Status FaceDetector::load_model(std::string_view content) {
  auto classifier = std::make_shared<cv::CascadeClassifier>();
  bool loaded = false;
  try {
    // The MEMORY flag makes FileStorage parse the string itself as content rather than treat it as
    // a file name.
    cv::FileStorage storage(std::string(content), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    loaded = storage.isOpened() && classifier->read(storage.getFirstTopLevelNode()) &&
             !classifier->empty();
  } catch (const cv::Exception&) {
    loaded = false;  // not a storage text, or a storage text that is no cascade
  }
  // The classifier is built outside the lock, and only the pointer swap is locked. A running
  // detect holds the same lock, so the swap waits for it to finish.
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed load clears the model that was loaded before, so after a bad reload ready() is false.
  classifier_ = loaded ? std::move(classifier) : nullptr;
  return loaded ? kOk : kModelInvalid;
}

Status FaceDetector::load_model_file(const std::string& path) {
  std::string content;
  if (!read_file(path, &content)) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unreadable file also clears the earlier model, by the same rule as a failed load_model.
    classifier_ = nullptr;
    return kModelUnreadable;
  }
  return load_model(content);
}

bool FaceDetector::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return classifier_ != nullptr;
}

std::vector<cv::Rect> FaceDetector::detect(const cv::Mat& image) const {
  cv::Mat grey;
  // Images from decode_image always have 3 channels because of IMREAD_COLOR. The other branches
  // serve direct callers of detect.
  if (image.channels() == 3) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  } else if (image.channels() == 4) {
    cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
  } else {
    grey = image;
  }
  // Large photos are searched at a reduced size: faces in them are large too, and the
  // search cost grows with the pixel count.
  double scale = 1.0;
  int side = std::max(grey.cols, grey.rows);
  if (side > options_.max_side) {
    // Example: a 4000x3000 photo with max_side 1280 gives scale 0.32 and a 1280x960 working image.
    scale = static_cast<double>(options_.max_side) / side;
    cv::resize(grey, grey, cv::Size(), scale, scale, cv::INTER_AREA);
  }

  std::vector<cv::Rect> faces;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check is repeated under the lock because another thread may clear the model after
    // crop_file's ready() check.
    if (!classifier_) throw std::logic_error("no detector model loaded");
    classifier_->detectMultiScale(grey, faces, options_.scale_factor, options_.min_neighbors, 0,
                                  cv::Size(options_.min_face, options_.min_face));
  }
  if (scale != 1.0) {
    for (cv::Rect& face : faces) {
      // Maps hits back to the original size. At scale 0.32, x 100 becomes lround(312.5) = 313.
      // Rounding can push an edge past the image, hence the clip.
      face = cv::Rect(static_cast<int>(std::lround(face.x / scale)),
                      static_cast<int>(std::lround(face.y / scale)),
                      static_cast<int>(std::lround(face.width / scale)),
                      static_cast<int>(std::lround(face.height / scale))) &
             cv::Rect(cv::Point(0, 0), image.size());
    }
  }
  return faces;
}

Status FaceDetector::find_crop(const cv::Mat& image, cv::Rect* crop) const {
  cv::Rect face = largest(detect(image));
  // Area 0 means detect found nothing, or found only empty rects.
  if (face.area() == 0) return kNoFace;
  *crop = with_margin(face, image.size(), options_.margin);
  return kOk;
}

Status FaceDetector::crop_file(const std::string& source, const std::string& output) const {
  if (source.empty() || output.empty()) return kBadArgument;
  // The early check avoids reading and decoding a photo when no model is loaded.
  if (!ready()) return kNotInitialised;
  try {
    std::string bytes;
    if (!read_file(source, &bytes)) return kSourceUnreadable;
    cv::Mat image = decode_image(bytes);
    if (image.empty()) return kSourceUnreadable;

    cv::Rect crop;
    Status found = find_crop(image, &crop);
    if (found != kOk) return found;

    std::string extension = extension_of(output);
    // The extension, e.g. ".png", selects the encoder that imencode uses. haveImageWriter refuses
    // names that no known encoder handles.
    if (extension.empty() || !cv::haveImageWriter(output)) return kOutputUnwritable;
    std::vector<uchar> encoded;
    // image(crop) is a view into the decoded photo. crop lies inside it because with_margin
    // clipped it.
    if (!cv::imencode(extension, image(crop), encoded)) return kOutputUnwritable;
    return write_file(output, encoded) ? kOk : kOutputUnwritable;
  } catch (const std::logic_error&) {
    return kNotInitialised;  // the model went away between the check and the search
  } catch (const cv::Exception&) {
    return kInternalError;
  } catch (const std::bad_alloc&) {
    return kInternalError;
  }
}

}  // namespace portraitcut
