# Shell helpers shared by the load-test scripts; sourced, not run.

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# a / b to two decimals; 0 when b is 0 (a comparator that stored nothing).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b + 0 ? a / b : 0 }'; }

# The value of the awk expression $1 to three decimals: calc "10000 / 85000 - 10000 / 450000".
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

# wrk's latency ("812.00us", "1.52ms", "1.02s") in milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN {
    n = t + 0
    if (t ~ /us$/) n /= 1000; else if (t ~ /ms$/) n += 0; else if (t ~ /m$/) n *= 60000; else if (t ~ /s$/) n *= 1000
    printf "%.3g", n }'
}
