"""Face crop: crops per second on a 1-megapixel photo, beside OpenCV's cascade detector
alone on the same image (the part of a crop that is not reading and writing files).

The reference needs OpenCV's Python binding, which the package itself does not use:
    .venv/bin/python -m pip install "opencv-python-headless<5"
(release 5 no longer ships the cascade detector). Without it this file offers no workload.
"""
import os
import pathlib
import random
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
ASTRONAUT = ROOT / "build" / "test-assets" / "astronaut.png"
SIZE = (1152, 864)  # about one megapixel


def _photo(folder):
    """A 1152x864 JPEG scene with the sample portrait in it."""
    from PIL import Image, ImageDraw

    if not ASTRONAUT.exists():
        subprocess.run(["bash", str(ROOT / "scripts" / "test-assets")], check=True)
    rng = random.Random(5)
    scene = Image.new("RGB", SIZE, (150, 160, 170))
    draw = ImageDraw.Draw(scene)
    for _ in range(10):
        x, y = rng.randrange(SIZE[0]), rng.randrange(SIZE[1])
        draw.rectangle((x, y, x + rng.randrange(50, 300), y + rng.randrange(50, 300)),
                       fill=tuple(rng.randrange(60, 220) for _ in range(3)))
    with Image.open(ASTRONAUT) as portrait:
        scene.paste(portrait.convert("RGB").resize((640, 640)), (400, 150))
    path = os.path.join(folder, "photo.jpg")
    scene.save(path, quality=92)
    return path


def _portraitcut():
    from django.conf import settings

    # Until the host's FILEPATH points at the installed library, use the package's folder.
    if not os.path.exists(os.path.join(settings.FILEPATH, "quorin_dlls")):
        import mysite

        settings.FILEPATH = os.path.join(os.path.dirname(mysite.__file__), "native")
    from mysite import portraitcut

    return portraitcut


def workloads():
    try:
        import cv2
    except ImportError:
        print("bench_portraitcut: no cv2 (pip install 'opencv-python-headless<5'); skipped")
        return []
    if not hasattr(cv2, "CascadeClassifier"):
        print("bench_portraitcut: this cv2 has no cascade detector (use a release before 5); skipped")
        return []

    portraitcut = _portraitcut()
    folder = tempfile.mkdtemp(prefix="bench-portraitcut-")
    source = _photo(folder)
    output = os.path.join(folder, "face.jpg")
    assert portraitcut.crop(source, output) == (0, False), "no face found in the bench photo"

    # The same model, loaded the same way, searched with the same parameters.
    model = os.path.join(portraitcut.DLL_ROOT, "nqdnn_fd_linux.bin")
    with open(model, encoding="latin-1") as f:
        storage = cv2.FileStorage(f.read(), cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_MEMORY)
    detector = cv2.CascadeClassifier()
    assert detector.read(storage.getFirstTopLevelNode())
    image = cv2.imread(source)

    def crop():
        portraitcut.crop(source, output)

    def detect():
        grey = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
        detector.detectMultiScale(grey, scaleFactor=1.1, minNeighbors=5, minSize=(24, 24))

    return [("portraitcut.crop 1 MP photo (decode+detect+write)", crop,
             "cv2 cascade detectMultiScale", detect, 5)]
