"""Face crop: the import of the native library, the wrapper class and `crop`, on a real
photograph and on scenes built from it, with fake libraries for the exact call interface."""
import ctypes
import importlib
import os
import pathlib
import random
import shutil
import sys
import threading
import types

import pytest
from PIL import Image, ImageDraw

import mysite

MODULE = "mysite.portraitcut"
NATIVE = pathlib.Path(mysite.__file__).resolve().parent / "native"  # holds quorin_dlls
LIBRARY = NATIVE / "quorin_dlls" / "libportraitcut.so"
MODEL = NATIVE / "quorin_dlls" / "nqdnn_fd_linux.bin"
ASSETS = pathlib.Path(__file__).resolve().parents[2] / "build" / "test-assets"
ASTRONAUT = ASSETS / "astronaut.png"

# Results of the native library (see native/include/portraitcut/detector_api.h).
OK, NO_FACE, SOURCE_UNREADABLE, OUTPUT_UNWRITABLE, NOT_INITIALISED = 0, -1, -2, -3, -4

# The face of the sample portrait (left, top, right, bottom): the box the detector finds,
# and its middle, which every crop of it must hold.
FACE_BOX = (177, 67, 270, 160)
FACE_CORE = (200, 90, 247, 137)


# --------------------------------------------------------------------------- fixtures

def _import_fresh():
    sys.modules.pop(MODULE, None)
    return importlib.import_module(MODULE)


@pytest.fixture
def import_with(settings, monkeypatch):
    """import_with(filepath): a fresh import of the module with FILEPATH set (or unset for
    None); the module
    table, the module search path and the package attribute are put back afterwards."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.delitem(sys.modules, MODULE, raising=False)
    monkeypatch.setattr(mysite, "portraitcut", getattr(mysite, "portraitcut", None), raising=False)

    def run(filepath):
        if filepath is None:
            del settings.FILEPATH
        else:
            settings.FILEPATH = str(filepath)
        return _import_fresh()

    return run


def library_folder(path, library=True, model=True):
    """A library folder with copies of the built library and model (a copy, not a link:
    each copy is its own loaded library with its own detector)."""
    path.mkdir(parents=True)
    if library:
        shutil.copy(LIBRARY, path / "libportraitcut.so")
    if model:
        shutil.copy(MODEL, path / "nqdnn_fd_linux.bin")
    return path


@pytest.fixture
def astronaut():
    if not ASTRONAUT.exists():
        pytest.skip(f"sample photo {ASTRONAUT} missing: run scripts/test-assets (scripts/test does)")
    with Image.open(ASTRONAUT) as image:
        return image.convert("RGB")


class FakeLibrary:
    """Stands for the native library: records what its entry points receive."""

    def __init__(self, result=0):
        self.result = result
        self.init_calls = []
        self.crop_calls = []

    def detector_init(self, *args):
        self.init_calls.append(args)
        return 0

    def detector_crop(self, *args):
        # Each argument is a ctypes char array: its whole content and its size.
        self.crop_calls.append([(arg.raw, ctypes.sizeof(arg), type(arg)._type_) for arg in args])
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class FakeLoader:
    """Stands for ctypes.CDLL / ctypes.WinDLL: remembers the paths it was given."""

    def __init__(self, library=None):
        self.paths = []
        self.library = library or FakeLibrary()

    def __call__(self, path):
        self.paths.append(path)
        return self.library


@pytest.fixture
def fake_library(pc, monkeypatch):
    """Replaces the library held by `nqcrop` with a FakeLibrary for the test."""

    def install(**kwargs):
        library = FakeLibrary(**kwargs)
        monkeypatch.setattr(pc.nqcrop, "portraitcut", library)
        return library

    return install


# --------------------------------------------------------------------------- scenes

def random_background(rng, size):
    """A calm background of random soft-coloured blocks (no face-like texture)."""
    image = Image.new("RGB", size, tuple(rng.randrange(80, 200) for _ in range(3)))
    draw = ImageDraw.Draw(image)
    for _ in range(12):
        x0, y0 = rng.randrange(size[0]), rng.randrange(size[1])
        x1, y1 = x0 + rng.randrange(40, 400), y0 + rng.randrange(40, 300)
        draw.rectangle((x0, y0, x1, y1), fill=tuple(rng.randrange(60, 220) for _ in range(3)))
    return image


def paste_portrait(scene, portrait, rng, scale, taken):
    """Pastes the portrait scaled by `scale` at a random free place; returns the face box
    and the face core in scene coordinates."""
    size = (round(portrait.width * scale), round(portrait.height * scale))
    for _ in range(200):
        x, y = rng.randrange(scene.width - size[0] + 1), rng.randrange(scene.height - size[1] + 1)
        box = (x, y, x + size[0], y + size[1])
        if not any(box[0] < t[2] and t[0] < box[2] and box[1] < t[3] and t[1] < box[3] for t in taken):
            break
    else:
        raise AssertionError("no room for the portrait")
    taken.append(box)
    scene.paste(portrait.resize(size, Image.LANCZOS), (x, y))

    def place(b):
        return tuple(round(v * scale) + (x if i % 2 == 0 else y) for i, v in enumerate(b))

    return place(FACE_BOX), place(FACE_CORE)


def locate(scene, part):
    """The box (left, top, right, bottom) where `part` sits pixel for pixel in `scene`."""
    row_len = scene.width * 3
    pixels = scene.tobytes()
    first_row = part.crop((0, 0, part.width, 1)).tobytes()
    whole = part.tobytes()
    for y in range(scene.height - part.height + 1):
        row = pixels[y * row_len:(y + 1) * row_len]
        start = row.find(first_row)
        while start >= 0:
            if start % 3 == 0:
                x = start // 3
                box = (x, y, x + part.width, y + part.height)
                if scene.crop(box).tobytes() == whole:
                    return box
            start = row.find(first_row, start + 1)
    return None


def holds(outer, inner):
    return outer[0] <= inner[0] and outer[1] <= inner[1] and inner[2] <= outer[2] and inner[3] <= outer[3]


# --------------------------------------------------------------------------- real photos

@pytest.mark.parametrize("seed, size, scales", [
    (11, (1024, 768), [1.0]),
    (12, (1280, 960), [0.7]),
    (13, (1600, 1200), [1.3]),         # searched at a reduced size
    (14, (1400, 900), [0.6, 1.1]),     # two faces: the larger one is cropped
    (15, (1400, 900), [1.2, 0.8]),
])
def test_crop_writes_the_largest_face_of_a_scene(pc, astronaut, tmp_path, seed, size, scales):
    rng = random.Random(seed)
    scene = random_background(rng, size)
    taken, faces = [], []
    for scale in scales:
        faces.append((scale,) + paste_portrait(scene, astronaut, rng, scale, taken))
    source, output = tmp_path / "scene.png", tmp_path / "face.png"
    scene.save(source)

    assert pc.crop(str(source), str(output)) == (OK, False)

    with Image.open(output) as face:
        face = face.convert("RGB")
    box = locate(scene, face)
    assert box is not None, "the crop is not a cut-out of the photo"
    scale, face_box, core = max(faces)
    assert holds(box, core), (box, core)
    face_side = face_box[2] - face_box[0]
    assert face_side <= face.width <= 2 * face_side and face_side <= face.height <= 2 * face_side
    # The cut-out holds a face of its own.
    assert pc.crop(str(output), str(tmp_path / "again.png")) == (OK, False)


def test_crop_writes_the_image_type_of_the_output_name(pc, astronaut, tmp_path):
    source = tmp_path / "portrait.jpg"
    astronaut.save(source, quality=90)
    for name, kind in [("face.jpg", "JPEG"), ("face.png", "PNG"), ("face.bmp", "BMP")]:
        assert pc.crop(str(source), str(tmp_path / name)) == (OK, False)
        with Image.open(tmp_path / name) as face:
            assert face.format == kind
            assert 93 <= face.width <= 186


def test_photo_without_a_face_gives_the_failure_result(pc, astronaut, tmp_path):
    covered = astronaut.copy()
    ImageDraw.Draw(covered).rectangle((150, 40, 300, 190), fill=(128, 128, 128))
    scenes = [covered, astronaut.rotate(90, expand=True), random_background(random.Random(7), (800, 600))]
    for number, scene in enumerate(scenes):
        source, output = tmp_path / f"scene{number}.png", tmp_path / f"face{number}.png"
        scene.save(source)
        assert pc.crop(str(source), str(output)) == (NO_FACE, False)
        assert not output.exists()


@pytest.mark.parametrize("source, output, expected", [
    ("absent.png", "face.png", SOURCE_UNREADABLE),
    ("notes.png", "face.png", SOURCE_UNREADABLE),        # not an image
    ("truncated.png", "face.png", SOURCE_UNREADABLE),    # a damaged image
    ("folder", "face.png", SOURCE_UNREADABLE),
    ("ASTRONAUT", "missing/face.png", OUTPUT_UNWRITABLE),
    ("ASTRONAUT", "folder", OUTPUT_UNWRITABLE),
    ("ASTRONAUT", "face.unknown", OUTPUT_UNWRITABLE),    # no image type of that name
])
def test_unreadable_source_and_unwritable_output(pc, astronaut, tmp_path, source, output, expected):
    (tmp_path / "notes.png").write_text("not an image")
    (tmp_path / "truncated.png").write_bytes(ASTRONAUT.read_bytes()[:200])
    (tmp_path / "folder").mkdir()
    source = str(ASTRONAUT) if source == "ASTRONAUT" else str(tmp_path / source)
    assert pc.crop(source, str(tmp_path / output)) == (expected, False)
    assert pc.nqcrop.crop(source, str(tmp_path / output)) == expected


def test_latin1_texts_and_bytes_reach_the_library_as_bytes(pc, astronaut, tmp_path):
    # A file whose name is Latin-1 bytes (not UTF-8): only the exact bytes open it.
    name = b"portr\xe4t.png"
    astronaut.save(os.path.join(os.fsencode(tmp_path), name), format="PNG")
    text_source = str(tmp_path) + "/portr\u00e4t.png"
    assert not os.path.exists(text_source)  # the text itself, UTF-8 encoded, names nothing
    assert pc.crop(text_source, str(tmp_path) + "/\u00e9.png") == (OK, False)
    assert os.path.exists(os.path.join(os.fsencode(tmp_path), b"\xe9.png"))
    source_bytes = os.fsencode(tmp_path) + b"/" + name
    assert pc.crop(source_bytes, os.fsencode(tmp_path) + b"/out.png") == (OK, False)
    assert (tmp_path / "out.png").exists()


def test_concurrent_crops_all_succeed(pc, astronaut, tmp_path):
    results = {}

    def work(number):
        results[number] = pc.crop(str(ASTRONAUT), str(tmp_path / f"face{number}.png"))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {n: (OK, False) for n in range(6)}
    contents = {(tmp_path / f"face{n}.png").read_bytes() for n in range(6)}
    assert len(contents) == 1


# --------------------------------------------------------------------------- byte conversion

class BytesChild(bytes):
    pass


class TextChild(str):
    pass


@pytest.mark.parametrize("value, expected", [
    ("abc", b"abc"),
    ("\u00ff\u00e9", b"\xff\xe9"),
    ("", b""),
    (TextChild("xy"), b"xy"),
    (65, b"A"),
    (0, b"\x00"),
    (255, b"\xff"),
    (True, b"\x01"),
    (False, b"\x00"),
])
def test_tobytes_converts(pc, value, expected):
    result = pc.tobytes(value)
    assert type(result) is bytes and result == expected


@pytest.mark.parametrize("value", [b"raw", BytesChild(b"child")])
def test_tobytes_returns_byte_strings_themselves(pc, value):
    assert pc.tobytes(value) is value
    assert pc.tobytes(s=value) is value


@pytest.mark.parametrize("value, error", [
    ("\u0100", UnicodeEncodeError),
    (256, ValueError),
    (-1, ValueError),
    (None, TypeError),
    (bytearray(b"a"), TypeError),
    (1.5, TypeError),
    (pathlib.Path("a.png"), TypeError),
])
def test_tobytes_failures(pc, value, error):
    with pytest.raises(error):
        pc.tobytes(value)


# --------------------------------------------------------------------------- call interface

@pytest.mark.parametrize("original, sectional", [
    ("in.png", "out.png"),
    ("d\u00e9j\u00e0/in.png", "\u00ff.png"),
    (b"in\xff.png", b"out.png"),
    ("", b""),
    (65, "x"),
])
def test_crop_hands_nul_terminated_buffers_to_the_library(pc, fake_library, original, sectional):
    library = fake_library(result=7)
    assert pc.crop(original, sectional) == (7, False)
    assert pc.nqcrop.crop(original=original, sectional=sectional) == 7
    expected = []
    for value in (original, sectional):
        data = pc.tobytes(value)
        expected.append((data + b"\0", len(data) + 1, ctypes.c_char))
    assert library.crop_calls == [expected, expected]


@pytest.mark.parametrize("result", [0, -1, -4, 2**31 - 1, -2**31])
def test_crop_returns_the_library_result_unchanged(pc, fake_library, result):
    fake_library(result=result)
    assert pc.crop("a", "b") == (result, False)
    assert pc.nqcrop.crop("a", "b") == result


@pytest.mark.parametrize("original, sectional, error", [
    ("\u0100.png", "out.png", UnicodeEncodeError),
    ("in.png", "\u4e2d.png", UnicodeEncodeError),
    (None, "out.png", TypeError),
    ("in.png", None, TypeError),
    (bytearray(b"in.png"), "out.png", TypeError),
    (pathlib.Path("in.png"), "out.png", TypeError),
    (300, "out.png", ValueError),
])
def test_bad_arguments_never_reach_the_library(pc, fake_library, original, sectional, error):
    library = fake_library()
    assert pc.crop(original, sectional) == (-1, False)
    with pytest.raises(error):
        pc.nqcrop.crop(original, sectional)
    assert library.crop_calls == []


def test_library_without_crop_entry_point(pc, monkeypatch):
    monkeypatch.setattr(pc.nqcrop, "portraitcut", types.SimpleNamespace(detector_init=lambda path: 0))
    assert pc.crop("a", "b") == (-1, False)
    with pytest.raises(AttributeError):
        pc.nqcrop.crop("a", "b")


def test_crop_looks_up_its_names_at_each_call(pc, monkeypatch):
    other = pc.NQCorpFace.__new__(pc.NQCorpFace)
    other.portraitcut = FakeLibrary(result=5)
    monkeypatch.setattr(pc, "nqcrop", other)
    assert pc.crop("a", "b") == (5, False)

    converted = []
    monkeypatch.setattr(pc, "tobytes", lambda s: converted.append(s) or b"z")
    assert pc.crop("a", "b") == (5, False)
    assert converted == ["a", "b"]
    assert other.portraitcut.crop_calls[-1] == [(b"z\0", 2, ctypes.c_char)] * 2

    monkeypatch.delattr(pc, "nqcrop")
    assert pc.crop("a", "b") == (-1, False)


def test_interrupts_pass_through_crop(pc, fake_library):
    fake_library(result=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        pc.crop("a", "b")


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("a",), {}),
    (("a", "b", "c"), {}),
    (("a",), {"output": "b"}),
    ((), {"original": "a", "sectional": "b", "extra": 1}),
    (("a",), {"original": "b"}),
])
def test_argument_errors_are_not_caught(pc, fake_library, args, kwargs):
    library = fake_library()
    with pytest.raises(TypeError):
        pc.crop(*args, **kwargs)
    with pytest.raises(TypeError):
        pc.nqcrop.crop(*args, **kwargs)
    assert library.crop_calls == []


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"value": "a"})])
def test_tobytes_argument_errors(pc, args, kwargs):
    with pytest.raises(TypeError):
        pc.tobytes(*args, **kwargs)


@pytest.mark.parametrize("os_name, library, model", [
    ("posix", "libportraitcut.so", "nqdnn_fd_linux.bin"),
    ("nt", "portraitcut.dll", "nqdnn_fd.bin"),
])
def test_construction_loads_the_platform_files(pc, monkeypatch, os_name, library, model):
    loader = FakeLoader()
    monkeypatch.setattr(os, "name", os_name)
    monkeypatch.setattr(ctypes, "WinDLL" if os_name == "nt" else "CDLL", loader, raising=False)
    monkeypatch.setattr(pc, "DLL_ROOT", "/opt/face")  # read when the construction runs
    wrapper = pc.NQCorpFace()
    assert loader.paths == [os.path.join("/opt/face", library)]
    assert wrapper.portraitcut is loader.library
    assert loader.library.init_calls == [(os.path.join("/opt/face", model).encode("latin-1"),)]
    assert vars(wrapper) == {"portraitcut": loader.library}


def test_construction_failures(pc, monkeypatch):
    # detector_init is looked up before the model path is converted.
    loader = FakeLoader(library=object())
    monkeypatch.setattr(ctypes, "CDLL", loader)
    monkeypatch.setattr(pc, "DLL_ROOT", "/opt/\u0444ace")
    with pytest.raises(AttributeError):
        pc.NQCorpFace()
    monkeypatch.setattr(ctypes, "CDLL", FakeLoader())
    with pytest.raises(UnicodeEncodeError):
        pc.NQCorpFace()
    # The result of detector_init is not looked at.
    failing = FakeLibrary()
    failing.detector_init = lambda path: -6
    monkeypatch.setattr(ctypes, "CDLL", FakeLoader(library=failing))
    monkeypatch.setattr(pc, "DLL_ROOT", "/opt/face")
    assert pc.NQCorpFace().portraitcut is failing


# --------------------------------------------------------------------------- import

def test_quorin_dlls_is_chosen_even_beside_dlls(import_with, tmp_path):
    library_folder(tmp_path / "quorin_dlls")
    library_folder(tmp_path / "dlls")
    module = import_with(tmp_path)
    root = os.path.join(str(tmp_path), "quorin_dlls")
    assert module.DLL_ROOT == root
    assert module.nqcrop.portraitcut._name == os.path.join(root, "libportraitcut.so")
    assert sys.path[-1] == root and sys.path.count(root) == 1


def test_dlls_is_taken_when_quorin_dlls_is_absent(import_with, tmp_path, astronaut):
    library_folder(tmp_path / "dlls")
    module = import_with(tmp_path)
    assert module.DLL_ROOT == os.path.join(str(tmp_path), "dlls")
    assert module.crop(str(ASTRONAUT), str(tmp_path / "face.png")) == (OK, False)


def test_folder_already_on_the_search_path_is_not_added_again(import_with, tmp_path):
    root = str(library_folder(tmp_path / "quorin_dlls"))
    sys.path.insert(0, root)
    before = list(sys.path)
    import_with(tmp_path)
    assert sys.path == before


@pytest.mark.parametrize("layout, missing", [
    ("nothing", "dlls/libportraitcut.so"),
    ("empty dlls", "dlls/libportraitcut.so"),
    ("quorin_dlls file", "quorin_dlls/libportraitcut.so"),
    ("model only", "quorin_dlls/libportraitcut.so"),
])
def test_import_fails_without_the_library(import_with, tmp_path, layout, missing):
    if layout == "empty dlls":
        (tmp_path / "dlls").mkdir()
    elif layout == "quorin_dlls file":
        (tmp_path / "quorin_dlls").write_text("")
        library_folder(tmp_path / "dlls")  # not looked at: the file name counts as present
    elif layout == "model only":
        library_folder(tmp_path / "quorin_dlls", library=False)
    with pytest.raises(OSError) as failure:
        import_with(tmp_path)
    assert os.path.join(str(tmp_path), missing) in str(failure.value)
    assert MODULE not in sys.modules


def test_import_fails_on_a_library_without_init_entry_point(import_with, tmp_path):
    import _ctypes

    folder = library_folder(tmp_path / "quorin_dlls", library=False)
    shutil.copy(_ctypes.__file__, folder / "libportraitcut.so")
    with pytest.raises(AttributeError, match="detector_init"):
        import_with(tmp_path)


def test_import_fails_at_the_model_path_outside_latin1(import_with, tmp_path):
    filepath = tmp_path / "\u043f\u0430\u043f\u043a\u0430"
    library_folder(filepath / "quorin_dlls")
    with pytest.raises(UnicodeEncodeError):
        import_with(filepath)


def test_import_fails_without_the_filepath_setting(import_with):
    # The settings' own failure (a bare AttributeError for a deleted setting).
    with pytest.raises(AttributeError):
        import_with(None)


@pytest.mark.parametrize("model", [None, b"", b"<?xml version='1.0'?><opencv_storage/>", b"\x00\x01garbage"])
def test_missing_or_bad_model_still_imports_and_crops_answer_not_initialised(import_with, tmp_path, astronaut, model):
    folder = library_folder(tmp_path / "quorin_dlls", model=False)
    if model is not None:
        (folder / "nqdnn_fd_linux.bin").write_bytes(model)
    module = import_with(tmp_path)
    assert module.crop(str(ASTRONAUT), str(tmp_path / "face.png")) == (NOT_INITIALISED, False)
    assert not (tmp_path / "face.png").exists()


def test_model_is_read_by_content_whatever_its_name(import_with, tmp_path, astronaut):
    # The shipped model is a cascade text; a copy under the model file name works as the
    # installed one does (the name carries no format).
    folder = library_folder(tmp_path / "quorin_dlls")
    assert (folder / "nqdnn_fd_linux.bin").read_bytes() == MODEL.read_bytes()
    module = import_with(tmp_path)
    assert module.crop(str(ASTRONAUT), str(tmp_path / "face.png")) == (OK, False)


def test_each_construction_loads_again_from_the_current_folder(import_with, tmp_path, astronaut):
    module = import_with(library_folder(tmp_path / "a" / "quorin_dlls").parent)
    second = library_folder(tmp_path / "b" / "dlls", model=False)
    module.DLL_ROOT = str(second)
    wrapper = module.NQCorpFace()
    assert wrapper.portraitcut._name == str(second / "libportraitcut.so")
    assert wrapper.crop(str(ASTRONAUT), str(tmp_path / "x.png")) == NOT_INITIALISED
    assert module.crop(str(ASTRONAUT), str(tmp_path / "y.png")) == (OK, False)
