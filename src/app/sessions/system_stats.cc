/*
 * Measures a remote host with one portable shell script and reads back its answer.
 * SystemStatsCommand quotes the script for the remote command line, a session runs it, and
 * ParseSystemStats decodes the JSON it prints. The script replaces missing measures with zeros, so
 * one absent tool does not spoil the others; the parser still rejects output it cannot decode.
 */
#include "app/sessions/system_stats.h"

#include "base/format.h"
#include "base/shell_quote.h"
#include "base/json.h"
#include "framework/codec.h"

namespace quillo::app {
namespace {

constexpr std::size_t kQuotedOutputBytes = 160;

// Each measure prints "0 0" (or 0) when it produced nothing, so the JSON stays well-formed.
// Counters can exceed 32 bits: awk prints them with %.0f, never %d.
constexpr std::string_view kScript = R"SH(or0() { if [ -n "$1" ]; then printf '%s' "$1"; else printf '0 0'; fi; }
rate() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) / 0.6 }'; }
if [ "$(uname 2>/dev/null)" = Darwin ]; then
  net() { netstat -ibn 2>/dev/null | awk 'NR > 1 && $1 != "lo0" { rx += $7; tx += $10 } END { printf "%.0f %.0f", rx, tx }'; }
  n1=$(or0 "$(net)")
  sleep 0.6
  n2=$(or0 "$(net)")
  total=$(sysctl -n hw.memsize 2>/dev/null)
  [ -n "$total" ] || total=0
  mem=$(or0 "$(vm_stat 2>/dev/null | awk -v total="$total" '
    NR == 1 { for (i = 2; i <= NF; i++) if ($i ~ /bytes/) { ps = $(i - 1); gsub(/[^0-9]/, "", ps) } }
    /^Pages (free|inactive|speculative|purgeable):/ { v = $NF; gsub(/[^0-9]/, "", v); pages += v }
    END { if (total + 0 == 0) printf "0 0"; else printf "%.0f %.0f", total - pages * ps, total }')")
  cpu=$(top -l 1 2>/dev/null | awk '/CPU usage/ { for (i = 2; i <= NF; i++) if ($i ~ /^idle/) { v = $(i - 1); gsub(/%/, "", v); printf "%d", 100 - v; exit } }')
  [ -n "$cpu" ] || cpu=0
  disk=$(or0 "$(df -k / 2>/dev/null | awk 'NR > 1 { u += $3 * 1024; t += $2 * 1024 } END { if (NR > 1) printf "%.0f %.0f", u, t }')")
else
  net() { awk '!/lo:/ && /:/ { sub(/^[^:]*:/, ""); rx += $1; tx += $9 } END { printf "%.0f %.0f", rx, tx }' /proc/net/dev 2>/dev/null; }
  cpus() { awk 'NR == 1 { b = $2 + $3 + $4 + $7 + $8 + $9; printf "%.0f %.0f", b, b + $5 + $6; exit }' /proc/stat 2>/dev/null; }
  n1=$(or0 "$(net)")
  c1=$(or0 "$(cpus)")
  sleep 0.6
  n2=$(or0 "$(net)")
  c2=$(or0 "$(cpus)")
  set -- $c1 $c2
  db=$(($3 - $1))
  dt=$(($4 - $2))
  if [ "$dt" -gt 0 ]; then cpu=$((db * 100 / dt)); else cpu=0; fi
  mem=$(or0 "$(awk '
    /^MemTotal:/ { t = $2 } /^MemAvailable:/ { a = $2 } /^MemFree:/ { f = $2 } /^Buffers:/ { b = $2 } /^Cached:/ { c = $2 }
    END { if (a + 0 == 0) a = f + b + c; printf "%.0f %.0f", (t - a) * 1024, t * 1024 }' /proc/meminfo 2>/dev/null)")
  disk=$(or0 "$(df -kP / 2>/dev/null | awk 'NR == 2 { printf "%.0f %.0f", $3 * 1024, $2 * 1024 }')")
fi
set -- $mem $disk $n1 $n2
printf '{"cpu":%s,"memUsed":%s,"memTotal":%s,"diskUsed":%s,"diskTotal":%s,"rxBps":%s,"txBps":%s}' \
  "$cpu" "$1" "$2" "$3" "$4" "$(rate "$5" "$7")" "$(rate "$6" "$8")")SH";

}  // namespace

// Network rates, and the CPU figure on Linux, come from two counter readings 0.6 s apart. If
// received bytes grow by 6000, the rate is 6000 / 0.6 = 10000 per second; if busy ticks grow by 30
// and all ticks by 60, the CPU is 30 * 100 / 60 = 50. Each pair must print exactly two words,
// because the final `set --` numbers them by position: memory is $1 and $2, disk $3 and $4, the
// network readings $5 to $8.
std::string_view SystemStatsScript() { return kScript; }

// The awk programs contain single quotes and dollar signs, so the script must be quoted as a whole
// to reach the inner sh unchanged.
std::string SystemStatsCommand() { return "sh -c " + base::ShellQuote(kScript); }

base::Result<SystemStats> ParseSystemStats(std::string_view output) {
  // Shared by both failures below. Trimming comes before the cut, so leading blank lines do not
  // use up the quoted bytes.
  auto unexpected = [&] {
    std::string_view trimmed = base::TrimSpace(output);
    return base::Fail("unexpected stats output: " + base::Quote(trimmed.substr(0, kQuotedOutputBytes)));
  };
  auto doc = base::JsonParse(output);
  if (!doc) return unexpected();
  SystemStats stats;
  // Valid JSON of the wrong shape ends here, and the partly filled stats are thrown away.
  if (auto ok = framework::Codec<SystemStats>::Decode(*doc, stats); !ok) return unexpected();
  return stats;
}

}  // namespace quillo::app
