"""URL table. Every terminal route accepts an optional trailing slash and
binds the view object of the endpoint module as it is (exempt from the
cross-site request check exactly where the module made it so). The site's
front door ("/") and "/admin" without its slash lead people to the admin
pages, the admin login checks a few passwords at a time (mysite.login_checks),
and "/favicon.ico" is answered without an icon; terminal URLs are
never redirected, as terminals do not follow redirects."""

from django.contrib import admin
from django.urls import path, re_path
from django.views.generic import RedirectView

from mysite import login_checks, views
from mysite.quillo import tallydesk


# (path word, view name in tallydesk)
TERMINAL_ROUTES = [
    ("cdata", "cdata"),
    ("getrequest", "getreq"),
    ("devicecmd", "devpost"),
    ("registry", "registry"),
    ("push", "push"),
    ("ping", "getping"),
    ("query_device_params", "query_device_params"),
    ("querydata", "querydata"),
    ("rtdata", "rtdata"),
    ("postphoto", "postPhoto"),
]

urlpatterns = []
for _word, _name in TERMINAL_ROUTES:
    urlpatterns.append(re_path(r"^quillo/%s/?$" % _word, getattr(tallydesk, _name), name="quillo-%s" % _word))

urlpatterns += [
    re_path(r"^quillo/file/(?P<path>.+)$", views.serve_file, name="quillo-file"),
    re_path(r"^quillo/firmware_file/(?P<path>.+)$", views.serve_firmware_file, name="quillo-firmware-file"),
    re_path(r"^quillo/firmware_upload/?$", views.firmware_upload, name="quillo-firmware-upload"),
    re_path(r"^quillo/health/?$", views.health, name="quillo-health"),
    path("favicon.ico", views.favicon, name="favicon"),
    # Before the admin site's own login URL, which it serves in its place.
    path(login_checks.LOGIN_PATH[1:], login_checks.admin_login),
    path("admin/", admin.site.urls),
    path("", RedirectView.as_view(pattern_name="admin:index"), name="front-door"),
    path("admin", RedirectView.as_view(pattern_name="admin:index")),
]
