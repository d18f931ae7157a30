"""URL table of the HTTP benchmark: the served table plus a bare view answering "OK"."""
from django.http import HttpResponse
from django.urls import re_path
from django.views.decorators.csrf import csrf_exempt

from mysite.urls import urlpatterns as served


@csrf_exempt
def bare(request):
    return HttpResponse("OK", content_type="text/plain")


urlpatterns = [re_path(r"^bench/ok/?$", bare)] + list(served)
