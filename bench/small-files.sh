#!/bin/sh
# Many small files through one client: N files of 4 KiB (SRVBENCH_SMALL_FILES, 200),
# downloaded one after another from nginx on 127.0.0.1 over HTTP and over HTTPS (a
# throwaway certificate). Beside the library (srvbench sequential, FileTransferClient):
# curl fetching all of them in one call (one connection), and plain Qt (qt_plain getseq:
# one QNetworkAccessManager, sequential GETs). SRVBENCH_BEFORE names a second srvbench
# (an older build) measured in the same run. Where a C compiler is found, the library runs
# once more with fsync() made a no-op by an LD_PRELOAD shim: a measurement of what the
# durability of each file costs, never a way to run it. Run from the project root after a build
# (BUILD_DIR, default build-qt5). Needs nginx, curl, hyperfine, jq, openssl.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-qt5}
SB="$BUILD_DIR/bench/srvbench"
QP="$BUILD_DIR/bench/qt_plain"
N=${SRVBENCH_SMALL_FILES:-200}
RUNS=${SRVBENCH_SMALL_RUNS:-10}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${SRVBENCH_TMP:-/tmp}/srvsmall.XXXXXX")
nginx_pid=""
cleanup() {
    [ -z "$nginx_pid" ] || { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

files="$work/www/processes/1-bench/files"
mkdir -p "$files" "$work/logs" "$work/out"
i=0
while [ $i -lt "$N" ]; do
    head -c 4096 /dev/urandom > "$files/s$i"
    i=$((i + 1))
done
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/tls.key" -out "$work/tls.pem" 2>/dev/null
port=$(( 20000 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 40000 ))
tls_port=$((port + 1))
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user root;"
cat > "$work/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    keepalive_requests 100000;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        listen 127.0.0.1:$tls_port ssl;
        ssl_certificate $work/tls.pem;
        ssl_certificate_key $work/tls.key;
        root $work/www;
    }
}
EOF
"$NGINX" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" 2>>"$work/logs/error.log" &
nginx_pid=$!
tries=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { cat "$work/logs/error.log" >&2; echo "small-files: nginx does not start" >&2; exit 1; }
    sleep 0.05
done

nofsync=""
if command -v cc >/dev/null 2>&1; then
    printf 'int fsync(int fd) { (void)fd; return 0; }\n' > "$work/nofsync.c"
    cc -shared -fPIC -O2 -o "$work/nofsync.so" "$work/nofsync.c" && nofsync="$work/nofsync.so"
fi

echo "| $N files of 4 KiB, one after another | curl, one connection | plain Qt | library before | library | library, fsync skipped (measurement only) |"
echo "|---|---|---|---|---|---|"
for scheme in http https; do
    case $scheme in
        http) p=$port tls="" qtls="" label="over HTTP" ;;
        https) p=$tls_port tls="--cacert $work/tls.pem" qtls="--cacert $work/tls.pem" label="over HTTPS" ;;
    esac
    base="$scheme://127.0.0.1:$p/processes/1-bench/files/s"
    urls=""
    i=0
    while [ $i -lt "$N" ]; do
        urls="$urls -o $work/out/s$i $base$i"
        i=$((i + 1))
    done
    set -- --runs "$RUNS" --warmup 1 --export-json "$work/$scheme.json" \
        -n curl "curl -sf $tls $urls" \
        -n plain "$QP getseq $base --count $N --out $work/out/q $qtls" \
        -n after "$SB sequential --port $p --file s --count $N --out $work/out $tls"
    [ -z "${SRVBENCH_BEFORE:-}" ] || set -- "$@" -n before "$SRVBENCH_BEFORE sequential --port $p --file s --count $N --out $work/out $tls"
    [ -z "$nofsync" ] || set -- "$@" -n nofsync "env LD_PRELOAD=$nofsync $SB sequential --port $p --file s --count $N --out $work/out $tls"
    hyperfine -N "$@" >"$work/logs/hyperfine-$scheme.log" 2>&1 || { tail -20 "$work/logs/hyperfine-$scheme.log" >&2; exit 1; }
    m() { jq -r --arg n "$1" '.results[] | select(.command == $n) | .median' "$work/$scheme.json" | grep . || echo -; }
    awk -v c="$(m curl)" -v q="$(m plain)" -v b="$(m before)" -v a="$(m after)" -v n="$(m nofsync)" -v label="$label" 'function f(x) {
            return x == "-" ? "-" : sprintf("%.0f ms (%.2fx curl)", x * 1000, x / c) }
        BEGIN { printf "| %s | %.0f ms | %s | %s | %s | %s |\n", label, c * 1000, f(q), f(b), f(a), f(n) }'
done
echo "Medians of $RUNS runs (hyperfine), process start included; load average $(cut -d' ' -f1-3 /proc/loadavg) after the run, $(nproc) cores."
