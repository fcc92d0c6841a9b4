# Sourced by the one-shot benchmarks: the subsystem state their runs answer from, the kernel
# started and two links, one of them repeating, so that every tool does its whole work.
#   qv_oneshot_state QVSIM DIR      (pairtally then prints 6, wiretally 2, svcboard STARTED)
qv_oneshot_state() {
    local qvsim=$1 dir=$2
    "$qvsim" --dir "$dir" init >/dev/null
    "$qvsim" --dir "$dir" kernel 2 >/dev/null
    "$qvsim" --dir "$dir" link add LINK01 --sessions 4 --partner NET.PARTNER1 --kind 6 \
        --repeat >/dev/null
    "$qvsim" --dir "$dir" link add LINK02 --sessions 2 --partner NET.PARTNER2 >/dev/null
}
