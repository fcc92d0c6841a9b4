#!/usr/bin/env bash
# Compares two outputs of scripts/bench.sh row by row: for each figure of the first, whether the
# second run's median falls inside the spread the first published for a later run ("a later run
# within": its calls' spread widened by the 0.02 their self checks let through), and whether the
# verdicts agree. Prints one line a row and a count; exits 1 when any median of a judged figure
# (one with PASS or MISS in the first run) falls outside, or a row of the first is missing from
# the second, 0 otherwise. A figure shown without a verdict ("not judged") is reported alike but
# does not fail the comparison.
#   scripts/bench-compare.sh FIRST SECOND      (files holding each run's standard output)
set -euo pipefail
[[ $# -eq 2 && -r $1 && -r $2 ]] || { echo "usage: scripts/bench-compare.sh FIRST SECOND" >&2; exit 2; }
awk -F' [|] ' '
    # A table row: | figure | reference | median | least – greatest | a later run within | self |
    # refused | target | met |
    function parse(line, fields) {
        sub(/^[|] /, "", line)
        sub(/ [|]$/, "", line)
        return split(line, fields, / [|] /)
    }
    FNR == 1 { file++ }
    /^[|] / && !/^[|] figure [|]/ {
        n = parse($0, f)
        if (n < 9) next
        key = f[1] " | " f[2]
        if (file == 1) {
            order[++rows] = key
            split(f[5], spread, / – /)
            least[key] = spread[1]; greatest[key] = spread[2]; met1[key] = f[9]
        } else {
            median2[key] = f[3]; met2[key] = f[9]; seen[key] = 1
        }
    }
    END {
        bad = 0
        for (i = 1; i <= rows; ++i) {
            key = order[i]
            judged = met1[key] == "PASS" || met1[key] == "MISS"
            if (!(key in seen)) {
                printf "missing  %s\n", key; bad++; continue
            }
            if (least[key] == "-" || median2[key] == "-") {
                printf "no figure  %s\n", key; if (judged) bad++; continue
            }
            inside = median2[key] + 0 >= least[key] + 0 && median2[key] + 0 <= greatest[key] + 0
            word = inside ? "inside" : "OUTSIDE"
            verdicts = met1[key] == met2[key] ? "" : sprintf(", verdict %s then %s", met1[key], met2[key])
            printf "%-8s %s: %s in %s – %s%s%s\n", word, key, median2[key], least[key], greatest[key],
                verdicts, judged ? "" : " (not judged)"
            if (!inside && judged) bad++
        }
        printf "%d of %d rows of the first run failed to hold in the second\n", bad, rows
        exit bad > 0
    }' "$1" "$2"
