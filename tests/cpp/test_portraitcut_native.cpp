// The face-crop library: the detection core on a real photograph and on scenes built from
// it, its failure statuses, and the exported C entry points of the built library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "portraitcut/face_crop.hpp"

namespace fs = std::filesystem;
using portraitcut::FaceDetector;
using portraitcut::Status;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string astronaut_path() { return std::string(PORTRAITCUT_TEST_ASSETS) + "/astronaut.png"; }

// A scratch folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "portraitcut-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// The detector with the shipped model, and the sample photo (the test is skipped when the
// photo was not fetched: scripts/test-assets does that).
class PhotoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(detector_.load_model_file(PORTRAITCUT_MODEL), portraitcut::kOk);
    photo_ = cv::imread(astronaut_path(), cv::IMREAD_COLOR);
    if (photo_.empty()) GTEST_SKIP() << "no " << astronaut_path() << ": run scripts/test-assets";
  }

  FaceDetector detector_;
  cv::Mat photo_;
  TempDir dir_;
};

// The face of the sample portrait, as found on the unchanged photo: about 100 pixels wide,
// left of the picture's centre and in its upper half.
const cv::Rect kAstronautFace(150, 40, 150, 150);

bool contains(const cv::Rect& outer, const cv::Rect& inner) { return (outer & inner) == inner; }

}  // namespace

TEST(FaceGeometry, MarginWidensAndClipsToTheImage) {
  const cv::Size bounds(200, 100);
  struct Case {
    cv::Rect face;
    double margin;
    cv::Rect expected;
  } cases[] = {
      {{50, 20, 40, 40}, 0.25, {40, 10, 60, 60}},   // room on every side
      {{0, 0, 40, 40}, 0.5, {0, 0, 60, 60}},        // clipped at the top-left corner
      {{170, 70, 30, 30}, 0.5, {155, 55, 45, 45}},  // clipped at the bottom-right corner
      {{10, 10, 20, 20}, 0.0, {10, 10, 20, 20}},    // no margin
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portraitcut::with_margin(c.face, bounds, c.margin), c.expected) << c.face;
  }
}

TEST(FaceGeometry, LargestPicksTheBiggestArea) {
  EXPECT_EQ(portraitcut::largest({}), cv::Rect());
  EXPECT_EQ(portraitcut::largest({{0, 0, 10, 10}, {5, 5, 30, 20}, {1, 1, 24, 24}}), cv::Rect(5, 5, 30, 20));
}

TEST(FaceModel, LoadsFromContentWhateverTheFileName) {
  FaceDetector detector;
  EXPECT_FALSE(detector.ready());
  EXPECT_EQ(detector.load_model(read_all(PORTRAITCUT_MODEL)), portraitcut::kOk);
  EXPECT_TRUE(detector.ready());
}

TEST(FaceModel, BadModelsLeaveNoModelLoaded) {
  TempDir dir;
  FaceDetector detector;
  ASSERT_EQ(detector.load_model_file(PORTRAITCUT_MODEL), portraitcut::kOk);
  EXPECT_EQ(detector.load_model_file(dir.file("absent.bin")), portraitcut::kModelUnreadable);
  EXPECT_FALSE(detector.ready());

  for (const char* content : {"", "not a model at all", "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                                                          "<x>1</x>\n</opencv_storage>\n"}) {
    ASSERT_EQ(detector.load_model_file(PORTRAITCUT_MODEL), portraitcut::kOk);
    EXPECT_EQ(detector.load_model(content), portraitcut::kModelInvalid) << content;
    EXPECT_FALSE(detector.ready());
  }
  EXPECT_EQ(detector.crop_file(PORTRAITCUT_MODEL, dir.file("out.png")), portraitcut::kNotInitialised);
  EXPECT_THROW(detector.detect(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0))), std::logic_error);
}

TEST_F(PhotoTest, FindsTheFaceOfThePortrait) {
  std::vector<cv::Rect> faces = detector_.detect(photo_);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_TRUE(contains(kAstronautFace, faces[0])) << faces[0];
  EXPECT_GT(faces[0].width, 70);

  // The same answer for grey input, which must not be changed by the search.
  cv::Mat grey;
  cv::cvtColor(photo_, grey, cv::COLOR_BGR2GRAY);
  cv::Mat before = grey.clone();
  std::vector<cv::Rect> grey_faces = detector_.detect(grey);
  ASSERT_EQ(grey_faces.size(), 1u);
  EXPECT_EQ(cv::norm(before, grey, cv::NORM_INF), 0);
}

TEST_F(PhotoTest, CropsTheLargestFaceOfAScene) {
  // A 1600x1200 scene (searched at a reduced size) with the portrait at full size and a
  // copy at half size: the crop is the big face with its margin.
  cv::RNG rng(20261212);
  cv::Mat scene(1200, 1600, CV_8UC3);
  rng.fill(scene, cv::RNG::UNIFORM, cv::Scalar::all(90), cv::Scalar::all(160));
  cv::GaussianBlur(scene, scene, cv::Size(0, 0), 3);
  const cv::Point big(900, 500), small(100, 150);
  photo_.copyTo(scene(cv::Rect(big, photo_.size())));
  cv::Mat half;
  cv::resize(photo_, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  half.copyTo(scene(cv::Rect(small, half.size())));

  std::string source = dir_.file("scene.png"), output = dir_.file("face.png");
  ASSERT_TRUE(cv::imwrite(source, scene));
  ASSERT_EQ(detector_.crop_file(source, output), portraitcut::kOk);

  cv::Mat face = cv::imread(output, cv::IMREAD_COLOR);
  ASSERT_FALSE(face.empty());
  cv::Rect crop;
  ASSERT_EQ(detector_.find_crop(scene, &crop), portraitcut::kOk);
  EXPECT_EQ(face.size(), crop.size());
  EXPECT_EQ(cv::norm(face, scene(crop), cv::NORM_INF), 0);  // lossless output, exact pixels
  cv::Rect face_found = portraitcut::largest(detector_.detect(scene));
  EXPECT_TRUE(contains(kAstronautFace + big, face_found)) << face_found;
  EXPECT_TRUE(contains(crop, face_found)) << crop;
  EXPECT_GT(crop.width, face_found.width);
  // The crop holds a face of its own.
  EXPECT_FALSE(detector_.detect(face).empty());
}

TEST_F(PhotoTest, SceneWithoutAFaceAnswersNoFace) {
  cv::Mat covered = photo_.clone();
  cv::rectangle(covered, kAstronautFace, cv::Scalar(128, 128, 128), cv::FILLED);
  cv::Mat turned;
  cv::rotate(photo_, turned, cv::ROTATE_90_CLOCKWISE);
  for (const cv::Mat& image : {covered, turned, cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 60, 90))}) {
    std::string source = dir_.file("noface.png"), output = dir_.file("out.png");
    ASSERT_TRUE(cv::imwrite(source, image));
    EXPECT_EQ(detector_.crop_file(source, output), portraitcut::kNoFace);
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(PhotoTest, UnreadableSourcesAndUnwritableOutputs) {
  std::string text = dir_.file("notes.png");
  std::ofstream(text) << "not an image";
  std::string truncated = dir_.file("truncated.png");
  std::string bytes = read_all(astronaut_path());
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, 64);
  fs::create_directory(dir_.file("folder.png"));

  struct Case {
    std::string source, output;
    Status expected;
  } cases[] = {
      {dir_.file("absent.png"), dir_.file("a.png"), portraitcut::kSourceUnreadable},
      {text, dir_.file("b.png"), portraitcut::kSourceUnreadable},
      {truncated, dir_.file("c.png"), portraitcut::kSourceUnreadable},
      {dir_.file("folder.png"), dir_.file("d.png"), portraitcut::kSourceUnreadable},
      {astronaut_path(), dir_.file("missing/e.png"), portraitcut::kOutputUnwritable},
      {astronaut_path(), dir_.file("folder.png"), portraitcut::kOutputUnwritable},
      {astronaut_path(), dir_.file("f.unknown"), portraitcut::kOutputUnwritable},
      {astronaut_path(), dir_.file("no_extension"), portraitcut::kOutputUnwritable},
      {"", dir_.file("g.png"), portraitcut::kBadArgument},
      {astronaut_path(), "", portraitcut::kBadArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detector_.crop_file(c.source, c.output), c.expected) << c.source << " -> " << c.output;
  }
  EXPECT_EQ(detector_.crop_file(astronaut_path(), dir_.file("ok.jpg")), portraitcut::kOk);
}

TEST_F(PhotoTest, ConcurrentCropsAllSucceedAlike) {
  const int kThreads = 6;
  std::vector<int> results(kThreads, 99);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = detector_.crop_file(astronaut_path(), dir_.file("face" + std::to_string(i) + ".png"));
    });
  }
  for (std::thread& t : threads) t.join();
  std::string first = read_all(dir_.file("face0.png"));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], portraitcut::kOk);
    EXPECT_EQ(read_all(dir_.file("face" + std::to_string(i) + ".png")), first);
  }
}

// The built library, loaded as the module loads it: by file name, entry points by name.
TEST(DetectorLibrary, ExportsTheTwoEntryPoints) {
  void* library = dlopen(PORTRAITCUT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Init = int (*)(const char*);
  using Crop = int (*)(const char*, const char*);
  auto init = reinterpret_cast<Init>(dlsym(library, "detector_init"));
  auto crop = reinterpret_cast<Crop>(dlsym(library, "detector_crop"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(crop, nullptr);
  // Nothing of the OpenCV-based core leaks out of the library.
  EXPECT_EQ(dlsym(library, "_ZN11portraitcut12FaceDetector9load_modelESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);

  TempDir dir;
  std::string output = dir.file("face.png");
  EXPECT_EQ(crop(astronaut_path().c_str(), output.c_str()), portraitcut::kNotInitialised);
  EXPECT_EQ(init(nullptr), portraitcut::kBadArgument);
  EXPECT_EQ(crop(nullptr, output.c_str()), portraitcut::kBadArgument);
  EXPECT_EQ(init(dir.file("absent.bin").c_str()), portraitcut::kModelUnreadable);
  EXPECT_EQ(init(PORTRAITCUT_MODEL), portraitcut::kOk);
  EXPECT_EQ(crop(dir.file("absent.png").c_str(), output.c_str()), portraitcut::kSourceUnreadable);
  if (fs::exists(astronaut_path())) {
    EXPECT_EQ(crop(astronaut_path().c_str(), output.c_str()), portraitcut::kOk);
    EXPECT_TRUE(fs::exists(output));
  }
  dlclose(library);
}
