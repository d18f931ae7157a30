"""The time-zone text of float values beyond what a 64-bit integer holds."""
import math

import pytest


@pytest.mark.parametrize("tz", [6e20, -6e20, 5.6e20, 1e300, -1.7976931348623157e308, 330.5, -12.5])
def test_time_zone_text_of_any_finite_float(tz):
    from mysite.core.orderloom import makeTZAdj

    magnitude = abs(tz)
    sign = "+" if tz > 0 else "-"
    if magnitude > 12:
        expected = "%s%02d%02d" % (sign, int(magnitude / 60), int(math.fmod(magnitude, 60)))
    else:
        expected = "%s%02d00" % (sign, int(magnitude))
    assert makeTZAdj(tz) == expected
