# SPDX-License-Identifier: Apache-2.0
"""Submits a form of PAPPL's web interface as a browser does: reads the page
(its session field and cookie), then posts the form with one action. A URL
with USER:PASSWORD@ sends them as HTTP Basic credentials, as a browser does.

    python3 web_form.py URL ACTION     prints the banner of the answer
"""
import base64
import http.cookiejar
import re
import sys
import urllib.parse
import urllib.request

url, action = sys.argv[1], sys.argv[2]
opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
parts = urllib.parse.urlsplit(url)
if parts.username is not None:
    credentials = f"{urllib.parse.unquote(parts.username)}:{urllib.parse.unquote(parts.password or '')}"
    opener.addheaders.append(("Authorization", "Basic " + base64.b64encode(credentials.encode()).decode()))
    url = urllib.parse.urlunsplit(parts._replace(netloc=parts.hostname + (f":{parts.port}" if parts.port else "")))
page = opener.open(url, timeout=30).read().decode("utf-8", "replace")
session = re.search(r'name="session" value="([^"]*)"', page)
if not session:
    sys.exit(f"{url}: no form with a session field")
form = urllib.parse.urlencode({"session": session.group(1), "action": action}).encode()
answer = opener.open(urllib.request.Request(url, data=form), timeout=60).read().decode("utf-8", "replace")
banner = re.search(r'<div class="banner">([^<]*)</div>', answer)
print(banner.group(1) if banner else "(no banner)")
