"""The operator's admin pages: read-only lists of what terminals stored, the command form,
and a new terminal's first hour as the README walks through it."""
import datetime

import pytest

from mysite.personnel.models import Area
from mysite.quillo.models import (ErrorCommandLog, Terminal, TerminalCommand, TerminalUploadLog, Transaction,
                                  Unregister)

T = datetime.datetime(2024, 5, 6, 8, 0, 0)


def punch(model, dev, pin, minutes, emp=None):
    return model.objects.create(emp_code=pin, emp=emp, punch_time=T + datetime.timedelta(minutes=minutes),
                                punch_state="0", verify_type=1, work_code="0", terminal_sn=dev.sn,
                                terminal=dev, upload_time=T)


@pytest.fixture
def stored(device, employee):
    """Two terminals with rows of every kind; per list, the rows in the order they were
    stored."""
    one, two = device(sn="LISTSN0001"), device(sn="LISTSN0002")
    ann = employee("1001", first_name="Ann", last_name="Lee")
    rows = {
        Transaction: [punch(Transaction, one, "1001", 1, ann), punch(Transaction, two, "1002", 3),
                      punch(Transaction, one, "1003", 2)],
        Unregister: [punch(Unregister, one, "77", 1), punch(Unregister, two, "78", 3),
                     punch(Unregister, one, "79", 2)],
        TerminalUploadLog: [
            TerminalUploadLog.objects.create(terminal=dev, upload_count=1, error_count=1, event="Transaction",
                                             content="%s=employee_not_found" % pin, upload_time=T)
            for dev, pin in ((one, "1001"), (two, "1002"), (one, "1003"))],
        ErrorCommandLog: [
            ErrorCommandLog.objects.create(terminal=dev, error_code=code, cmd="DATA UPDATE user PIN=%s" % pin,
                                           upload_time=T)
            for dev, code, pin in ((one, "-12", "1001"), (two, "-13", "1002"), (one, "-14", "1003"))],
    }
    return one, rows


LISTS = {
    Transaction: "/admin/quillo/transaction/",
    Unregister: "/admin/quillo/unregister/",
    TerminalUploadLog: "/admin/quillo/terminaluploadlog/",
    ErrorCommandLog: "/admin/quillo/errorcommandlog/",
}


def listed(client, url, **query):
    response = client.get(url, query)
    assert response.status_code == 200
    return list(response.context["cl"].result_list)


@pytest.mark.parametrize("model, person, found", [
    (Transaction, "1003", [2]),
    (Transaction, "Ann", [0]),           # by the person's name
    (Unregister, "79", [2]),
    (TerminalUploadLog, "1003", [2]),
    (ErrorCommandLog, "1003", [2]),
])
def test_lists_newest_first_and_searchable_by_serial_and_person(admin_client, stored, model, person, found):
    one, rows = stored
    url = LISTS[model]
    everything = listed(admin_client, url)
    if model in (Transaction, Unregister):
        newest_first = sorted(rows[model], key=lambda r: r.punch_time, reverse=True)
    else:
        newest_first = rows[model][::-1]
    assert everything == newest_first
    assert listed(admin_client, url, q=one.sn) == [r for r in newest_first if r.terminal_id == one.pk]
    assert listed(admin_client, url, q=person) == [rows[model][i] for i in found]


@pytest.mark.parametrize("model", LISTS)
def test_stored_rows_cannot_be_added_changed_or_deleted(admin_client, stored, model):
    _, rows = stored
    row = rows[model][0]
    url = LISTS[model]
    page = admin_client.get(url)
    assert "delete_selected" not in page.context["cl"].model_admin.get_actions(page.wsgi_request)
    assert admin_client.get(url + "add/").status_code == 403
    view = admin_client.get("%s%d/change/" % (url, row.pk))
    assert view.status_code == 200 and not view.context["has_change_permission"]
    assert admin_client.post("%s%d/change/" % (url, row.pk), {"emp_code": "9"}).status_code == 403
    assert admin_client.post("%s%d/delete/" % (url, row.pk), {"post": "yes"}).status_code == 403
    assert model.objects.filter(pk=row.pk).exists()


def test_command_form_picks_the_terminal_by_serial_and_names_the_command(admin_client, device):
    dev = device(sn="CMDSN0001")
    device(sn="OTHER0002")
    form = admin_client.get("/admin/quillo/terminalcommand/add/")
    assert "admin-autocomplete" in form.content.decode()
    found = admin_client.get("/admin/autocomplete/", {
        "app_label": "quillo", "model_name": "terminalcommand", "field_name": "terminal", "term": "CMDSN"})
    assert [r["text"] for r in found.json()["results"]] == ["CMDSN0001"]

    saved = admin_client.post("/admin/quillo/terminalcommand/add/", {
        "terminal": dev.pk, "content": "INFO", "commit_time_0": "", "commit_time_1": ""})
    assert saved.status_code == 302
    command = TerminalCommand.objects.get()
    assert (command.terminal_id, command.content, command.return_value) == (dev.pk, "INFO", None)
    assert str(command) == "INFO (CMDSN0001)"
    assert "INFO (CMDSN0001)" in admin_client.get(saved["Location"]).content.decode()
    long = TerminalCommand(terminal=dev, content="DATA UPDATE USERINFO PIN=1\t" + "x" * 200)
    assert str(long) == "DATA UPDATE USERINFO PIN=1\t%s… (CMDSN0001)" % ("x" * 52)


def test_answered_commands_are_read_only_and_pending_ones_are_not(admin_client, device):
    dev = device(sn="CMDSN0003")
    answered = TerminalCommand.objects.create(terminal=dev, content="INFO", commit_time=T, transfer_time=T,
                                              return_time=T, return_value=0)
    failed = TerminalCommand.objects.create(terminal=dev, content="REBOOT", commit_time=T, return_value=-1002)
    pending = TerminalCommand.objects.create(terminal=dev, content="CHECK", commit_time=T)
    url = "/admin/quillo/terminalcommand/%d/"

    for command in (answered, failed):
        view = admin_client.get(url % command.pk + "change/")
        assert view.status_code == 200 and not view.context["has_change_permission"]
        assert admin_client.post(url % command.pk + "change/", {"terminal": dev.pk, "content": "X"}).status_code == 403
        assert admin_client.post(url % command.pk + "delete/", {"post": "yes"}).status_code == 403
    # "Delete selected" with an answered command among the pending ones deletes nothing.
    bulk = {"action": "delete_selected", "_selected_action": [answered.pk, pending.pk], "post": "yes"}
    assert admin_client.post("/admin/quillo/terminalcommand/", bulk).status_code == 403
    assert [(c.content, c.return_value) for c in TerminalCommand.objects.order_by("id")] == [
        ("INFO", 0), ("REBOOT", -1002), ("CHECK", None)]

    assert admin_client.post(url % pending.pk + "change/", {
        "terminal": dev.pk, "content": "CHECK ALL", "commit_time_0": "", "commit_time_1": ""}).status_code == 302
    bulk["_selected_action"] = [pending.pk]
    assert admin_client.post("/admin/quillo/terminalcommand/", bulk).status_code == 302
    assert not TerminalCommand.objects.filter(pk=pending.pk).exists()


@pytest.fixture
def terminal_in_use(device, employee):
    """A terminal with a row of each kind it owns, and a punch and an unregistered punch of
    its own; returns (terminal, punches)."""
    from mysite.quillo.models import TerminalLog, TerminalParameter

    dev = device(sn="BUSYSN0001")
    TerminalCommand.objects.create(terminal=dev, content="SET OPTION IsSupportABCPin=1", commit_time=T,
                                   transfer_time=T, return_time=T, return_value=0)
    TerminalCommand.objects.create(terminal=dev, content="INFO", commit_time=T)
    TerminalParameter.objects.create(terminal=dev, param_name="UserCardCount", param_value="")
    TerminalLog.objects.create(terminal=dev, action_time=T)
    TerminalUploadLog.objects.create(terminal=dev, upload_count=1, error_count=1, event="Transaction",
                                     content="9=employee_not_found", upload_time=T)
    ErrorCommandLog.objects.create(terminal=dev, error_code="-12", cmd="DATA UPDATE user PIN=1", upload_time=T)
    return dev, [punch(Transaction, dev, "1001", 1, employee("1001")), punch(Unregister, dev, "0", 2)]


def operator(django_user_model, client, *codenames):
    """A staff login with only the permissions named (codenames of the quillo app)."""
    from django.contrib.auth.models import Permission

    user = django_user_model.objects.create_user("operator", password="op-pass-1234", is_staff=True)
    user.user_permissions.set(Permission.objects.filter(content_type__app_label="quillo", codename__in=codenames))
    client.force_login(user)
    return client


OWN_ROWS = ("terminalcommand", "terminalparameter", "terminallog", "terminaluploadlog", "errorcommandlog")


def own_rows_left():
    from django.apps import apps

    return {name: apps.get_model("quillo", name).objects.count() for name in OWN_ROWS}


@pytest.mark.parametrize("way", ["page", "list action"])
@pytest.mark.parametrize("login", ["superuser", "operator who may delete terminals"])
def test_a_terminal_in_use_is_deleted_with_its_own_rows_and_its_punches_stay(
        admin_client, client, django_user_model, terminal_in_use, way, login):
    dev, punches = terminal_in_use
    if login != "superuser":
        admin_client = operator(django_user_model, client, "view_terminal", "delete_terminal")
    if way == "page":
        url = "/admin/quillo/terminal/%d/delete/" % dev.pk
        confirm, data = admin_client.get(url), {"post": "yes"}
    else:
        url = "/admin/quillo/terminal/"
        data = {"action": "delete_selected", "_selected_action": [dev.pk]}
        confirm = admin_client.post(url, data)
        data["post"] = "yes"
    assert confirm.status_code == 200 and not confirm.context["perms_lacking"]
    assert admin_client.post(url, data).status_code == 302

    assert not Terminal.objects.filter(pk=dev.pk).exists()
    assert own_rows_left() == dict.fromkeys(OWN_ROWS, 0)
    for row in punches:
        row.refresh_from_db()
        assert (row.terminal_id, row.terminal_sn, row.emp_code) == (None, dev.sn, row.emp_code)


def test_deleting_terminals_still_needs_their_permission_and_their_rows_stay_read_only(
        admin_client, client, django_user_model, terminal_in_use):
    dev, _ = terminal_in_use
    before = own_rows_left()
    answered = TerminalCommand.objects.get(terminal=dev, return_value=0)
    # The answered command, the upload log and the error log each refuse a deletion of their own.
    for url in ("/admin/quillo/terminalcommand/%d/delete/" % answered.pk,
                "/admin/quillo/terminaluploadlog/%d/delete/" % TerminalUploadLog.objects.get().pk,
                "/admin/quillo/errorcommandlog/%d/delete/" % ErrorCommandLog.objects.get().pk):
        assert admin_client.post(url, {"post": "yes"}).status_code == 403
    # An operator who may view terminals but not delete them deletes nothing.
    viewer = operator(django_user_model, client, "view_terminal")
    assert viewer.post("/admin/quillo/terminal/%d/delete/" % dev.pk, {"post": "yes"}).status_code == 403
    page = viewer.get("/admin/quillo/terminal/")
    assert "delete_selected" not in page.context["cl"].model_admin.get_actions(page.wsgi_request)
    viewer.post("/admin/quillo/terminal/", {"action": "delete_selected", "_selected_action": [dev.pk], "post": "yes"})
    assert Terminal.objects.filter(pk=dev.pk).exists() and own_rows_left() == before


def test_no_view_site_link_and_the_header_names_the_system(admin_client):
    page = admin_client.get("/admin/").content.decode()
    assert "View site" not in page
    assert "Terminal server administration" in page and "Django administration" not in page


@pytest.mark.parametrize("url, status, location", [
    ("/", 302, "/admin/"),
    ("/admin", 302, "/admin/"),
    # Terminals follow no redirect: their URLs answer as they are, or not at all.
    ("/quillo", 404, None),
    ("/quillo/nothing", 404, None),
])
def test_front_door_leads_to_the_admin_pages(client, url, status, location):
    response = client.get(url)
    assert (response.status_code, response.get("Location")) == (status, location)


def test_punch_list_shows_seconds_and_walks_by_date(admin_client, stored):
    one, rows = stored
    later = punch(Transaction, one, "1001", 60 * 24 + 0.5)  # the next day, 08:00:30
    page = admin_client.get(LISTS[Transaction])
    assert page.context["cl"].date_hierarchy == "punch_time"
    text = page.content.decode()
    assert '<td class="field-punch_time nowrap">2024-05-07 08:00:30</td>' in text
    assert '<td class="field-punch_time nowrap">2024-05-06 08:03:00</td>' in text
    day = {"punch_time__year": 2024, "punch_time__month": 5, "punch_time__day": 7}
    assert listed(admin_client, LISTS[Transaction], **day) == [later]
    day["punch_time__day"] = 6
    assert set(listed(admin_client, LISTS[Transaction], **day)) == set(rows[Transaction])


@pytest.mark.parametrize("product_type, state, shown", [
    (9, 1, ("Attendance terminal (9)", "Normal (1)")),
    (5, 3, ("Control panel push (5)", "Disable (3)")),
    (31, 2, ("AI camera (31)", "Upload (2)")),
    (12, 0, ("POS full terminal (12)", "Offline (0)")),
    # A code the server has no name for is shown as stored.
    (77, 8, ("77", "8")),
    (None, 1, ("-", "Normal (1)")),
])
def test_terminal_list_names_product_type_and_state(admin_client, device, product_type, state, shown):
    dev = device(product_type=product_type, state=state)
    device(product_type=1, state=1)
    page = admin_client.get("/admin/quillo/terminal/")
    text = page.content.decode()
    name, state_name = shown
    assert '<td class="field-product_type_name">%s</td><td class="field-state_name">%s</td>' % (
        name, state_name) in text
    filters = {spec.title: [choice["display"] for choice in spec.choices(page.context["cl"])][1:]
               for spec in page.context["cl"].filter_specs}
    assert "Attendance classic (1)" in filters["product type"] and state_name in filters["state"]
    if product_type is not None:
        assert name in filters["product type"]
        assert listed(admin_client, "/admin/quillo/terminal/", product_type=product_type, state=state) == [dev]


def handshake(client, sn):
    return client.get("/quillo/cdata", {"SN": sn, "options": "all", "pushver": "2.4.1"}).content


# (the terminal's push versions: the handshake's, the device information's; the list shows)
PUSH_VERSIONS = [
    ("2.4.1", "", "2.4.1"),
    ("2.4.1", "2.4.0", "2.4.1"),
    ("", "2.2.14", "2.2.14"),
    ("", "", "-"),
]


@pytest.mark.parametrize("handshake_version, info_version, shown", PUSH_VERSIONS)
def test_terminal_list_shows_the_push_version_the_terminal_sent(admin_client, device, handshake_version,
                                                                info_version, shown):
    device(push_protocol=handshake_version, push_ver=info_version)
    text = admin_client.get("/admin/quillo/terminal/").content.decode()
    assert ">Push ver</a>" in text
    assert '<td class="field-push_version">%s</td>' % shown in text


def test_a_registered_terminal_is_listed_with_its_handshakes_push_version(client, admin_client):
    assert handshake(client, "PUSHSN0001") == b"Not Authorized"
    text = admin_client.get("/admin/quillo/terminal/").content.decode()
    assert '<td class="field-push_version">2.4.1</td>' in text


NO_AREA = ('The terminal "NOAREA0001" has no area, so the server refuses it: it is answered "UNKNOWN Device" and '
           'nothing it sends is stored until it is placed in an area of your own (not "Unassigned").')


@pytest.mark.parametrize("way, area, warned", [
    ("add", None, True),
    ("change", None, True),     # its area taken away
    ("add", "Main entrance", False),
])
def test_a_terminal_saved_without_an_area_is_saved_with_a_warning_naming_its_refusal(
        client, admin_client, device, way, area, warned):
    sn = "NOAREA0001"
    url = "/admin/quillo/terminal/add/"
    if way == "change":
        url = "/admin/quillo/terminal/%d/change/" % device(sn=sn).pk
    form = admin_client.get(url).context["adminform"].form
    data = {name: "" if form[name].value() is None else form[name].value() for name in form.fields}
    data.update(sn=sn, area=Area.objects.create(area_name=area).pk if area else "")
    page = admin_client.post(url, data, follow=True)
    said = [(message.level_tag, message.message) for message in page.context["messages"]]
    assert [level for level, _ in said] == (["warning", "success"] if warned else ["success"])
    assert (("warning", NO_AREA) in said) == warned
    assert Terminal.objects.get(sn=sn).area_id == (None if area is None else data["area"])
    # The refusal the warning names.
    assert client.get("/quillo/getrequest", {"SN": sn}).content == (b"UNKNOWN Device" if warned else b"OK")


def test_first_hour_of_a_new_terminal(client, admin_client, employee):
    """The README's walk-through: the terminal's replies before and after the operator
    moves it out of the default area, and its punches found in the admin list."""
    sn = "FIRST00001"
    employee("1001")
    line = b"1001\t2024-05-06 08:00:00\t0\t1\t0\t0\t0\n"

    def upload():
        return client.post("/quillo/cdata?SN=%s&table=ATTLOG&Stamp=0" % sn, line,
                           content_type="text/plain").content

    assert handshake(client, sn) == b"Not Authorized"
    assert handshake(client, sn) == b"UNKNOWN Device"
    assert client.get("/quillo/getrequest", {"SN": sn}).content == b"UNKNOWN Device"
    assert upload() == b"OK\n"
    assert not Transaction.objects.exists()

    dev = Terminal.objects.get(sn=sn)
    assert dev.area.is_default
    hall = Area.objects.create(area_name="Main entrance")
    form = admin_client.get("/admin/quillo/terminal/%d/change/" % dev.pk).context["adminform"].form
    data = {name: "" if form[name].value() is None else form[name].value() for name in form.fields}
    data["area"] = hall.pk
    assert admin_client.post("/admin/quillo/terminal/%d/change/" % dev.pk, data).status_code == 302

    assert b"\nStamp=0\n" in handshake(client, sn)
    assert upload() == b"OK:1\n"
    assert [(r.emp_code, r.terminal_sn) for r in listed(admin_client, LISTS[Transaction], q=sn)] == [("1001", sn)]


def test_every_row_a_delete_confirmation_lists_has_a_name_of_its_own(admin_client, terminal_in_use, employee):
    from django.apps import apps
    from django.db import models

    from mysite.quillo.models import BioData, TerminalLocation, TransactionProofCmd

    dev, _ = terminal_in_use
    TransactionProofCmd.objects.create(terminal=dev, action_time=T, terminal_count="12", server_count=12, flag=0)
    TerminalLocation.objects.create(terminal=dev, gps_time=T, latitude="52.52", longitude="13.40")
    person = employee("2002")
    BioData.objects.create(employee=person, bio_type=1, bio_no=6, bio_tmp="x")
    listed = (admin_client.get("/admin/quillo/terminal/%d/delete/" % dev.pk).content.decode()
              + admin_client.get("/admin/personnel/employee/%d/delete/" % person.pk).content.decode())
    for line in ("Terminal parameter: UserCardCount (BUSYSN0001)",
                 "Terminal log: 2024-05-06 08:00:00 (BUSYSN0001)",
                 "Transaction proof cmd: punch count check 2024-05-06 08:00:00 (BUSYSN0001)",
                 "Terminal location: 52.52, 13.40 2024-05-06 08:00:00 (BUSYSN0001)",
                 "Bio data: Fingerprint 6 (2002)"):
        assert "<li>%s</li>" % line in listed
    assert " object (" not in listed
    # Every model of the server's apps, those no page lists yet included.
    unnamed = [model.__name__ for app in ("cloud", "personnel", "quillo")
               for model in apps.get_app_config(app).get_models() if model.__str__ is models.Model.__str__]
    assert unnamed == []


def test_the_pin_is_labelled_pin(admin_client, stored):
    _, rows = stored
    form = admin_client.get("/admin/personnel/employee/add/").content.decode()
    assert '<label class="required" for="id_emp_code">PIN:</label>' in form
    for url in ("/admin/personnel/employee/", LISTS[Transaction], LISTS[Unregister]):
        header = admin_client.get(url).content.decode()
        assert '<th scope="col" class="sortable column-emp_code">' in header
        assert ">PIN</a>" in header and "Emp code" not in header
    view = admin_client.get("%s%d/change/" % (LISTS[Transaction], rows[Transaction][0].pk)).content.decode()
    assert "<label>PIN:</label>" in view


# (the areas: name, code, company (None, or a company of that name), the labels the area
# select shows for them, in order)
AREA_LABELS = [
    ([("Main entrance", "", None), ("Store", "", None)], ["Main entrance", "Store"]),
    ([("Hall", "LB", None), ("Hall", "LC", None), ("Store", "", None)], ["Hall (LB)", "Hall (LC)", "Store"]),
    ([("Hall", "", "Acme"), ("Hall", "", "Bolt")], ["Hall (Acme)", "Hall (Bolt)"]),
    ([("Hall", "LB", "Acme"), ("Hall", "LB", "Bolt")], ["Hall (LB, Acme)", "Hall (LB, Bolt)"]),
    # Nothing else tells them apart: their ids do.
    ([("Hall", "", None), ("Hall", "", None), ("Hall", "LB", None)], ["Hall (id {0})", "Hall (id {1})", "Hall (LB)"]),
    ([("Hall", "LB", None), ("Hall", "LB", None)], ["Hall (LB, id {0})", "Hall (LB, id {1})"]),
]


@pytest.mark.parametrize("areas, labels", AREA_LABELS)
def test_areas_of_one_name_are_told_apart_in_the_area_select(admin_client, device, areas, labels):
    from mysite.cloud.models import Company

    made = [Area.objects.create(area_name=name, area_code=code,
                                company=company and Company.objects.get_or_create(name=company)[0])
            for name, code, company in areas]
    dev = device(sn="AREASN0001", area=made[0])
    form = admin_client.get("/admin/quillo/terminal/%d/change/" % dev.pk).context["adminform"].form
    shown = {value.value: label for value, label in form.fields["area"].choices if value}
    assert [shown[area.pk] for area in made] == [label.format(*(a.pk for a in made)) for label in labels]
    assert shown[1] == "Unassigned"
    page = admin_client.get("/admin/quillo/terminal/%d/change/" % dev.pk).content.decode()
    assert '<option value="%d" selected>%s</option>' % (made[0].pk, shown[made[0].pk]) in page


def test_a_refused_terminal_the_operator_adds_by_hand_is_served_at_its_next_request(client, admin_client):
    """The README: with enable_auto_add 0 a terminal is refused, and the refusal remembered
    for 100 s; the operator's save in the admin pages ends that memory at once."""
    from django.core.cache import cache

    from mysite.quillo.cache_key import TERMINAL_CACHE
    from mysite.quillo.models import CommSetting

    sn = "HANDSN0001"
    CommSetting.objects.create(name="enable_auto_add", value="0")
    assert handshake(client, sn) == b"UNKNOWN Device"
    assert client.get("/quillo/getrequest", {"SN": sn}).content == b"UNKNOWN Device"
    assert cache.get(TERMINAL_CACHE % sn) == sn  # the remembered refusal
    hall = Area.objects.create(area_name="Main entrance")
    form = admin_client.get("/admin/quillo/terminal/add/").context["adminform"].form
    data = {name: "" if form[name].value() is None else form[name].value() for name in form.fields}
    data.update(sn=sn, area=hall.pk)
    assert admin_client.post("/admin/quillo/terminal/add/", data).status_code == 302

    assert client.get("/quillo/getrequest", {"SN": sn}).content == b"OK"
    assert b"GET OPTION FROM: %s" % sn.encode() in handshake(client, sn)
