# The example rules' ledger format in mawk as seatwatch-metrics reads it,
# not only counted: each line's time, a check-in paired with its holder's
# oldest open checkout, and the sessions' lengths in the same buckets.
# Not the goal's peer (bench/ledger.awk): what the same work costs mawk.
BEGIN { split("60 300 900 3600 14400 28800 86400 604800", bound, " ") }
/^== day [^ ]+ ==$/ { split($3, d, "-"); day = mktime(d[1] " " d[2] " " d[3] " 00 00 00"); next }
function at(   t) { t = substr($1, 2, 8); return day + substr(t, 1, 2) * 3600 + substr(t, 4, 2) * 60 + substr(t, 7, 2) }
/^\[[^]]+\] take [^ ]+ by [^ ]+ on [^ ]+( x[^ ]+)?$/ {
  out[$3]++; k = $3 SUBSEP $5 SUBSEP $7; open[k, last[k]++] = at(); held[$3]++; next }
/^\[[^]]+\] return [^ ]+ by [^ ]+ on [^ ]+$/ {
  back[$3]++; k = $3 SUBSEP $5 SUBSEP $7
  if (first[k] + 0 < last[k]) { first[k] += 0
    len = at() - open[k, first[k]]; delete open[k, first[k]]; first[k]++; held[$3]--
    for (b = 1; b <= 8 && len > bound[b]; b++) ;
    bucket[$3, b]++; sessions[$3]++; seconds[$3] += len
  } else unmatched++
  next }
/^\[[^]]+\] refuse [^ ]+ for [^ ]+/ { refused[$3]++; user[$3, $5]++; next }
/^[ \t]+because: .+$/ { next }
/^\[[^]]+\] hold [^ ]+ for [^ ]+/ { next }
/^\[[^]]+\] unhold [^ ]+ for [^ ]+/ { next }
/^\[[^]]+\] daemon up/ { next }
/^\[[^]]+\] daemon down/ { next }
{ unread++ }
END { for (f in out) print f, out[f], back[f], refused[f], sessions[f], seconds[f], held[f] }
