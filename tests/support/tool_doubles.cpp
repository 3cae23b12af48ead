/*
 * Builds shell-script test doubles. The fake deno answers --version, fakes a package install into
 * node_modules, and for run prints the console.log strings in its second-to-last argument; any
 * other command exits with 2.
 */
#include "support/tool_doubles.h"

namespace Vantrel::Testing {

QByteArray Script(const QByteArray& body) { return "#!/bin/sh\n" + body + "\n"; }

const QByteArray& FakeDeno() {
    // clang-format off
    static const QByteArray deno = Script(R"SH(case "$1" in
  --version) echo "deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)" ;;
  install) mkdir -p node_modules/bgutils-js && echo '{}' > node_modules/bgutils-js/package.json ;;
  run) prev=""; last=""; for a in "$@"; do prev="$last"; last="$a"; done
       sed -n 's/^console.log("\(.*\)");$/\1/p' "$prev" ;;
  *) exit 2 ;;
esac)SH");
    // clang-format on
    return deno;
}

}  // namespace Vantrel::Testing
