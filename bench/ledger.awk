# The example rules' ledger format in mawk, first match wins, the counts
# kept per feature: the peer of the log benchmarks.
/^== day [^ ]+ ==$/ { next }
/^\[[^]]+\] take [^ ]+ by [^ ]+ on [^ ]+( x[^ ]+)?$/ { out[$3]++; next }
/^\[[^]]+\] return [^ ]+ by [^ ]+ on [^ ]+$/ { back[$3]++; next }
/^\[[^]]+\] refuse [^ ]+ for [^ ]+/ { refused[$3]++; next }
/^[ \t]+because: .+$/ { next }
/^\[[^]]+\] hold [^ ]+ for [^ ]+/ { next }
/^\[[^]]+\] unhold [^ ]+ for [^ ]+/ { next }
/^\[[^]]+\] daemon up/ { next }
/^\[[^]]+\] daemon down/ { next }
{ unread++ }
END { for (f in out) print f, out[f], back[f], refused[f] }
