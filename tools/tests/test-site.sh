#!/usr/bin/env bash
# Tests of .ci/site's look at a site, on small stand-in sites of this test's
# own: a whole one passes, and each fault it looks for (a page missing, a
# heading missing, a blank page, a link or an image inside the site that
# resolves to nothing) fails it; links to other sites and to files of the
# machine do not. Then its command line, a browser that cannot be found,
# and a build that fails. Needs Chromium and R with xml2 and png, as
# .ci/site does.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/tests/checks.sh" test-site
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# standin: a site in $work/site with the two pages .ci/site opens, linking
# each other, a stylesheet and an image, and others' sites.
standin() {
  rm -rf "$work/site"
  mkdir -p "$work/site/reference" "$work/site/deps"
  printf 'body { font-family: sans-serif; }\n' >"$work/site/deps/site.css"
  # A 2 x 2 PNG, enough for an image that exists.
  printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x02\x08\x02\0\0\0\xfd\xd4\x9as\0\0\0\x16IDATx\x9cc\xf8\xcf\xc0\xc0\xf0\x9f\x81\x81\xe1?\x03\x03\0)\xf6\x05\xfb\xa9\xf9\xd1\x9b\0\0\0\0IEND\xaeB`\x82' >"$work/site/plot.png"
  cat >"$work/site/index.html" <<'EOF'
<!DOCTYPE html>
<html><head><title>quorvel</title><link href="deps/site.css" rel="stylesheet"></head>
<body><h1>quorvel</h1>
<p>The inverse of the logit link. <a href="reference/logit_linkinv.html">Reference</a>,
<a href="reference/">the index</a>, <a href="#top">the top</a>,
<a href="https://example.org/elsewhere.html">elsewhere</a>,
<a href="mailto:someone@example.org">mail</a>.</p>
<img src="plot.png" alt="a plot">
<script src="file:///usr/share/javascript/nothing.js"></script>
</body></html>
EOF
  cat >"$work/site/reference/logit_linkinv.html" <<'EOF'
<!DOCTYPE html>
<html><head><title>logit_linkinv</title><link href="../deps/site.css" rel="stylesheet"></head>
<body><h1>Saturated inverse of the logit link</h1>
<p>Maps log-odds to probabilities. <a href="../index.html#top">Home</a>.</p>
</body></html>
EOF
  cp "$work/site/reference/logit_linkinv.html" "$work/site/reference/index.html"
}

# look: .ci/site --look on the stand-in; status in status, output in $work/out.
look() {
  status=0
  bash "$root/.ci/site" --look "$work/site" >"$work/out" 2>&1 || status=$?
}
said() { grep -q -- "$1" "$work/out"; }

standin
look
check "a whole site passes (status $status)" '[ "$status" -eq 0 ] && said "site: all holds"'
check "a link to a file of the machine is named, not failed" 'said "note: links to a file of this machine.*nothing.js"'
check "the home page is opened in Chromium" 'said "ok: index.html renders in Chromium"'
check "the reference page is opened in Chromium" 'said "ok: reference/logit_linkinv.html renders in Chromium"'

standin
sed -i 's|href="reference/logit_linkinv.html"|href="reference/logit_linkinv_typo.html"|' "$work/site/index.html"
look
check "a link to a page that is not there fails (status $status)" \
  '[ "$status" -ne 0 ] && said "FAILED: a link that resolves to no file of the site, in index.html: reference/logit_linkinv_typo.html"'

standin
rm "$work/site/reference/index.html"
look
check "a link to a directory without its index.html fails (status $status)" \
  '[ "$status" -ne 0 ] && said "FAILED: a link .* index.html: reference/$"'

standin
rm "$work/site/plot.png"
look
check "an image that is not there fails (status $status)" '[ "$status" -ne 0 ] && said "index.html: plot.png$"'

standin
rm "$work/site/deps/site.css"
look
check "a stylesheet that is not there fails, on each page (status $status)" \
  '[ "$status" -ne 0 ] && said "index.html: deps/site.css$" && said "reference/logit_linkinv.html: ../deps/site.css$"'

standin
sed -i 's|<h1>Saturated inverse of the logit link</h1>|<h2>Saturated inverse of the logit link</h2>|' \
  "$work/site/reference/logit_linkinv.html"
look
check "a page without its heading fails (status $status)" \
  '[ "$status" -ne 0 ] && said "FAILED: reference/logit_linkinv.html, as Chromium renders it, has no heading"'

standin
# The heading is in the DOM, but nothing shows: white on white.
cat >"$work/site/index.html" <<'EOF'
<!DOCTYPE html>
<html><head><title>quorvel</title></head>
<body style="background: #ffffff; margin: 0"><h1 style="color: #ffffff">quorvel</h1></body></html>
EOF
look
check "a blank page fails (status $status)" '[ "$status" -ne 0 ] && said "FAILED: the screenshot of index.html is missing or blank"'

standin
# No link leads to it either, so that only the look for it can fail.
rm "$work/site/reference/logit_linkinv.html"
sed -i 's|href="reference/logit_linkinv.html"|href="reference/index.html"|' "$work/site/index.html"
look
check "a site without the reference page fails (status $status)" \
  '[ "$status" -ne 0 ] && said "FAILED: reference/logit_linkinv.html is not in the site"'

standin
status=0
CHROMIUM=/nonexistent/chromium bash "$root/.ci/site" --look "$work/site" >"$work/out" 2>&1 || status=$?
check "a browser that cannot be found fails at once (status $status)" \
  '[ "$status" -ne 0 ] && said "which is no program" && ! said "Chromium renders"'

status=0
bash "$root/.ci/site" --look "$work/nowhere" >"$work/out" 2>&1 || status=$?
check "no site where --look says fails (status $status)" '[ "$status" -eq 1 ] && said "no site at"'

for args in "" "--look" "--look a b" "--what"; do
  status=0
  bash "$root/.ci/site" $args >"$work/out" 2>&1 || status=$?
  check "a command line it cannot read ('$args') exits 2 (status $status)" '[ "$status" -eq 2 ] && said "usage:"'
done

status=0
bash "$root/.ci/site" "$work/nowhere" >"$work/out" 2>&1 || status=$?
check "a build into a directory that does not exist exits 2 (status $status)" '[ "$status" -eq 2 ] && said "no directory"'

# A build that fails: an Rscript first on PATH that fails pkgdown's build
# and runs every other script as the real one does.
mkdir -p "$work/bin" "$work/build"
real_rscript=$(command -v Rscript)
cat >"$work/bin/Rscript" <<EOF
#!/usr/bin/env bash
case "\$*" in *build_site*) echo "Error: a stand-in failure of the build" >&2; exit 1 ;; esac
exec "$real_rscript" "\$@"
EOF
chmod +x "$work/bin/Rscript"
status=0
PATH="$work/bin:$PATH" bash "$root/.ci/site" "$work/build" >"$work/out" 2>&1 || status=$?
check "a build that fails fails the script, with its log shown (status $status)" \
  '[ "$status" -ne 0 ] && said "FAILED: pkgdown::build_site() failed" && said "a stand-in failure of the build"'
check "a build that fails is not said to have built the site" '! said "built the site"'
check "a build that fails opens no browser" '! said "renders in Chromium"'

checks_end
