// Face detection and cropping on OpenCV's cascade detector: the core of libportraitcut.
//
// A FaceDetector holds one cascade model, read from the model file's content (so the file's
// name and extension do not matter), finds faces in a photo and writes the largest one, with
// a margin around it, as a new image. Results are the status codes below, which are also the
// integer results of the library's C entry points.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cv {
class CascadeClassifier;
}

namespace portraitcut {

// Results of detector_init and detector_crop. -1 is what a caller of the library treats as
// "no crop" in any case, so the plain "no face in the photo" answer uses it.
enum Status : int {
  kOk = 0,                 // the model is loaded / the face crop was written
  kNoFace = -1,            // the photo was read but holds no face
  kSourceUnreadable = -2,  // the photo is missing, unreadable or not a decodable image
  kOutputUnwritable = -3,  // the crop could not be written (folder, rights, unknown image type)
  kNotInitialised = -4,    // no model is loaded (detector_init never ran or failed)
  kBadArgument = -5,       // a null or empty path
  kModelUnreadable = -6,   // the model file is missing or unreadable
  kModelInvalid = -7,      // the model file is not a cascade model
  kInternalError = -8,     // any other failure inside OpenCV (memory, ...)
};

struct DetectorOptions {
  double scale_factor = 1.1;  // step between the scales searched
  int min_neighbors = 5;      // overlapping hits needed to accept a face
  int min_face = 24;          // smallest face side searched, in pixels of the working image
  int max_side = 1280;        // larger photos are searched on a copy scaled down to this
  double margin = 0.3;        // added around the face on each side, as a share of its size
};

// The face rectangle widened by `margin` of its width (left and right) and of its height
// (top and bottom), clipped to an image of size `bounds`.
cv::Rect with_margin(const cv::Rect& face, const cv::Size& bounds, double margin);

// The rectangle with the largest area (the first of equal ones); an empty rect for none.
cv::Rect largest(const std::vector<cv::Rect>& faces);

class FaceDetector {
 public:
  explicit FaceDetector(DetectorOptions options = {});
  ~FaceDetector();

  // Loads a cascade model from the text of a model file. A failure leaves no model loaded.
  Status load_model(std::string_view content);
  // Reads the file at `path` and loads it as above.
  Status load_model_file(const std::string& path);
  bool ready() const;

  // Faces found in a decoded image (BGR, BGRA or grey), in the image's own coordinates.
  // Throws std::logic_error when no model is loaded.
  std::vector<cv::Rect> detect(const cv::Mat& image) const;

  // The margin-widened rectangle of the largest face in `image`, or kNoFace.
  Status find_crop(const cv::Mat& image, cv::Rect* crop) const;

  // Reads the photo at `source`, crops its largest face and writes it to `output`, in the
  // image type that the output's extension names.
  Status crop_file(const std::string& source, const std::string& output) const;

 private:
  DetectorOptions options_;
  // detectMultiScale keeps per-call state inside the classifier, so one classifier serves
  // one call at a time; OpenCV spreads each call over its own worker threads. Decoding and
  // encoding the images run outside the lock.
  mutable std::mutex mutex_;
  std::shared_ptr<cv::CascadeClassifier> classifier_;
};

// The photo's bytes decoded as an image (an empty Mat when they are not one).
cv::Mat decode_image(const std::string& bytes);

}  // namespace portraitcut
