# Sourced by the wine scripts. A wine server keeps its socket folder in
# /tmp/wine-XXXXXX/server-<device>-<inode of the prefix>, and the folder
# (with a lock file) outlives the server. Each run of the leg makes prefixes
# of its own, so it removes the folders of those prefixes once their
# servers have ended; other runs' folders are left alone.
forget_wine_server_dir() {
    local prefix=$1 name dir
    [ -d "$prefix" ] || return 0
    name=$(printf 'server-%s-%x' "$(stat -c %D "$prefix")" "$(stat -c %i "$prefix")")
    for dir in /tmp/wine-*/"$name"; do
        [ -d "$dir" ] || continue
        rm -rf "$dir"
        rmdir "$(dirname "$dir")" 2>/dev/null || true
    done
}
