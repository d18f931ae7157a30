"""The comm settings the server reads, listed once (mysite.quillo.comm.utils.READ_SETTINGS):
the list is what the modules' sources ask for, and a setting saved in the admin pages under
another name is kept, with a warning that lists the names the server reads."""
import re
from pathlib import Path

import pytest

from mysite.quillo.comm.utils import READ_SETTINGS
from mysite.quillo.models import CommSetting

ROOT = Path(__file__).resolve().parents[2]
# A setting asked for by its name: get_comm_setting("enable_auto_add", ...) and the upload
# helpers' comm_setting("enable_card_upload", ...).
ASKED = re.compile(r"""comm_setting\(\s*["']([^"']+)["']""")


def test_the_list_is_what_the_sources_ask_for():
    if not (ROOT / "src").is_dir():
        pytest.skip("no module sources beside the tests")
    sources = [*(ROOT / "src").rglob("*.[ch]pp"), *(ROOT / "host" / "mysite").rglob("*.py")]
    asked = {name for path in sources for name in ASKED.findall(path.read_text(errors="replace"))}
    assert asked == set(READ_SETTINGS)


WARNING = ('The server reads no comm setting named "%s", so this one changes nothing. The names it reads are '
           'enable_auto_add, enable_card_upload, enable_employee_upload, enable_name_upload, '
           'enable_registration; a name is exact, case and trailing blanks included.')


@pytest.mark.parametrize("road", ["add", "change"])
@pytest.mark.parametrize("name, warned", [
    ("Enable_auto_add", True),
    ("enable_autoadd", True),
    ("enable_auto_add", False),
    ("enable_registration", False),
])
def test_a_setting_the_server_does_not_read_is_saved_with_a_warning(admin_client, road, name, warned):
    url = "/admin/quillo/commsetting/add/"
    if road == "change":
        url = "/admin/quillo/commsetting/%d/change/" % CommSetting.objects.create(name="enable_name_upload").pk
    saved = admin_client.post(url, {"name": name, "value": "0", "company": ""}, follow=True)
    assert saved.status_code == 200
    assert list(CommSetting.objects.values_list("name", "value")) == [(name, "0")]
    shown = [(message.level_tag, message.message) for message in saved.context["messages"]]
    assert [text for level, text in shown if level == "warning"] == ([WARNING % name] if warned else [])
    assert any(level == "success" for level, _ in shown)
