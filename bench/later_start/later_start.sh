#!/bin/bash
# A later start done by hand with curl: the same requests in the launcher's order, the page by
# rename, the same open, then the model's load.
# run.py runs it inside the sandbox as: bash later_start.sh PAGE_URL (Finder's environment, HOME=/Users/laerer).
set -e
url="$1"
page="$HOME/Library/Application Support/Fjelltavlaren/fjelltavlaren.html"
curl -sf -o /dev/null http://127.0.0.1:11434/
curl -sf -o /dev/null -H 'Origin: null' http://127.0.0.1:11434/api/tags
curl -sf -o /dev/null http://127.0.0.1:11434/api/version
curl -sf -o /dev/null http://127.0.0.1:11434/api/tags
curl -sf -o "$page.tmp" "$url" && mv "$page.tmp" "$page"
/usr/bin/open -a /Applications/Firefox.app "$page"
curl -sf -o /dev/null -H 'Content-Type: application/json' -d '{"keep_alive":"10m","model":"llama3.2"}' http://127.0.0.1:11434/api/generate
