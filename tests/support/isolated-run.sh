#!/bin/sh
# isolated-run.sh [OPTIONS] -- COMMAND [ARG...]
#
# Runs COMMAND in a private mount namespace (unshare -m --propagation private)
# so that test fixtures are visible to COMMAND and its children only; the host
# keeps its own files, and nothing is left mounted when COMMAND ends.
#
# Options:
#   --bundle FILE        bind-mount FILE over /etc/ssl/certs/ca-certificates.crt
#                        (a bundle from scripts/make-test-ca.sh: system CAs plus
#                        the test CA). TLS verification stays on; the test CA
#                        is trusted inside the namespace only.
#   --hosts FILE         bind-mount FILE over /etc/hosts (extra names for the
#                        sample server, resolved to loopback).
#   --agent-config SRC   mount a tmpfs over the agent configuration directory
#                        and copy the contents of directory SRC into it.
#   --agent-config-dir D the agent configuration directory (default /etc/tarrow).
#                        Created empty on the host if missing (the mount point
#                        must exist).
#   --empty-agent-config mount an empty tmpfs over the agent configuration
#                        directory (the "agent not installed" case).
#   --token-file FILE    mount a tmpfs over the agent root (default /opt/tarrow)
#                        and copy FILE to AGENT_ROOT/identifier.
#   --token TOKEN        the same, writing TOKEN (plus a line feed) instead.
#   --empty-agent-root   mount an empty tmpfs over the agent root.
#   --agent-root D       the agent root (default /opt/tarrow); created empty on
#                        the host if missing.
#
# Both tmpfs mounts are writable from inside the namespace: a test rotates the
# device token by rewriting AGENT_ROOT/identifier there.
#
# Runs as root (tests and CI do). Without root it falls back to an unprivileged
# user namespace (unshare -r), where COMMAND then runs as the mapped root.
# The exit status is COMMAND's.
set -eu

usage() {
    sed -n '2,/^set -eu$/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
}

if [ "${TORVANE_ISOLATED_STAGE:-}" != "inner" ]; then
    # Outer stage: check the arguments, make mount points, enter the namespace.
    bundle= hosts= agent_src= agent_dir=/etc/tarrow agent_empty= token_file= token= token_given= root_empty= agent_root=/opt/tarrow
    while [ $# -gt 0 ]; do
        case $1 in
        --bundle) bundle=$2; shift 2 ;;
        --hosts) hosts=$2; shift 2 ;;
        --agent-config) agent_src=$2; shift 2 ;;
        --agent-config-dir) agent_dir=$2; shift 2 ;;
        --empty-agent-config) agent_empty=1; shift ;;
        --token-file) token_file=$2; shift 2 ;;
        --token) token=$2; token_given=1; shift 2 ;;
        --empty-agent-root) root_empty=1; shift ;;
        --agent-root) agent_root=$2; shift 2 ;;
        --) shift; break ;;
        -h|--help) usage ;;
        *) echo "isolated-run: unknown option: $1" >&2; usage ;;
        esac
    done
    [ $# -gt 0 ] || { echo "isolated-run: no command given" >&2; usage; }
    abspath() { (cd "$(dirname "$1")" && printf '%s/%s\n' "$(pwd -P)" "$(basename "$1")"); }
    if [ -n "$bundle" ]; then
        [ -f "$bundle" ] || { echo "isolated-run: no such bundle: $bundle" >&2; exit 2; }
        bundle=$(abspath "$bundle")
    fi
    if [ -n "$hosts" ]; then
        [ -f "$hosts" ] || { echo "isolated-run: no such hosts file: $hosts" >&2; exit 2; }
        hosts=$(abspath "$hosts")
    fi
    if [ -n "$agent_src" ]; then
        [ -d "$agent_src" ] || { echo "isolated-run: no such directory: $agent_src" >&2; exit 2; }
        agent_src=$(cd "$agent_src" && pwd -P)
    fi
    if [ -n "$token_file" ]; then
        [ -f "$token_file" ] || { echo "isolated-run: no such token file: $token_file" >&2; exit 2; }
        token_file=$(abspath "$token_file")
    fi
    if [ -n "$agent_src" ] || [ -n "$agent_empty" ]; then mkdir -p "$agent_dir"; else agent_dir=; fi
    if [ -n "$token_file" ] || [ -n "$token_given" ] || [ -n "$root_empty" ]; then mkdir -p "$agent_root"; else agent_root=; fi

    export TORVANE_ISOLATED_STAGE=inner TI_BUNDLE="$bundle" TI_HOSTS="$hosts" TI_AGENT_SRC="$agent_src" \
        TI_AGENT_DIR="$agent_dir" TI_TOKEN_FILE="$token_file" TI_TOKEN="$token" \
        TI_TOKEN_GIVEN="$token_given" TI_AGENT_ROOT="$agent_root"
    if [ "$(id -u)" -eq 0 ]; then
        exec unshare -m --propagation private -- /bin/sh "$0" "$@"
    else
        exec unshare -r -m --propagation private -- /bin/sh "$0" "$@"
    fi
fi

# Inner stage: inside the new mount namespace.
if [ -n "$TI_BUNDLE" ]; then
    mount --bind "$TI_BUNDLE" /etc/ssl/certs/ca-certificates.crt
fi
if [ -n "$TI_HOSTS" ]; then
    mount --bind "$TI_HOSTS" /etc/hosts
fi
if [ -n "$TI_AGENT_DIR" ]; then
    mount -t tmpfs -o mode=0755,size=16m torvane-agent-config "$TI_AGENT_DIR"
    if [ -n "$TI_AGENT_SRC" ]; then
        cp -R "$TI_AGENT_SRC/." "$TI_AGENT_DIR/"
    fi
fi
if [ -n "$TI_AGENT_ROOT" ]; then
    mount -t tmpfs -o mode=0755,size=16m torvane-agent-root "$TI_AGENT_ROOT"
    if [ -n "$TI_TOKEN_FILE" ]; then
        cp "$TI_TOKEN_FILE" "$TI_AGENT_ROOT/identifier"
    elif [ -n "$TI_TOKEN_GIVEN" ]; then
        printf '%s\n' "$TI_TOKEN" >"$TI_AGENT_ROOT/identifier"
    fi
fi
unset TORVANE_ISOLATED_STAGE TI_BUNDLE TI_HOSTS TI_AGENT_SRC TI_AGENT_DIR TI_TOKEN_FILE TI_TOKEN TI_TOKEN_GIVEN TI_AGENT_ROOT
exec "$@"
