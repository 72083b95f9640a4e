# Sourced by the SSH benchmarks: the test sshd from the environment, or one of their own,
# stopped by stop_bench_sshd (the caller's exit trap).
bench_sshd_dir=""
if [ -z "${QUILLO_TEST_SSH_HOST:-}" ]; then
  bench_sshd_dir=$(mktemp -d /tmp/quillo-bench-sshd.XXXXXX)
  chmod 755 "$bench_sshd_dir"
  bash scripts/servers/sshd.sh start "$bench_sshd_dir/sshd" >"$bench_sshd_dir/env"
  set -a
  # shellcheck disable=SC1091
  . "$bench_sshd_dir/env"
  set +a
fi
stop_bench_sshd() {
  if [ -n "$bench_sshd_dir" ]; then bash scripts/servers/sshd.sh stop "$bench_sshd_dir/sshd"; fi
}
