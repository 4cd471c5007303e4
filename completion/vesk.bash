# bash completion for vesk, written by `vesk completion bash`: subcommands, options,
# package names (read from the databases with the sqlite3 program when it is installed) and
# paths.

# Sets COMPREPLY to the words (arguments after the first) that begin with $1.
_vesk_reply() {
    local cur=$1 word
    shift
    COMPREPLY=()
    for word in "$@"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
}

# Prints the rows of query $2 on database $1: read-only, without ~/.sqliterc, and silently
# nothing when the database or the sqlite3 program is missing.
_vesk_query() {
    [[ -r $1 ]] && type -P sqlite3 >/dev/null || return 0
    sqlite3 -init /dev/null -readonly -batch -noheader -list "$1" "$2" 2>/dev/null
}

# Sets COMPREPLY to the folders (with -d) or files (with -f) that begin with $2.
_vesk_reply_paths() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}

# The index in COMP_WORDS of the first word that is not an option or the value of --root
# (COMP_CWORD when none).
_vesk_command_index() {
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -r | --root) ((i++)) ;;
            -*) ;;
            *) break ;;
        esac
    done
    echo "$i"
}

# The folder given with --root so far, where the databases are read; empty for none.
_vesk_root() {
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -r | --root) ((i + 1 < COMP_CWORD)) && echo "${COMP_WORDS[i + 1]%/}" ;;
            --root=*) echo "${COMP_WORDS[i]#--root=}" ;;
        esac
    done
}

# True when a value follows the subcommand at index $1 before the word being completed.
_vesk_has_value() {
    local i
    for ((i = $1 + 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -r | --root | --locked | --depth) ((i++)) ;;
            -*) ;;
            *) return 0 ;;
        esac
    done
    return 1
}

# Sets COMPREPLY to the values of kind $1 that begin with $2, below the root $3.
_vesk_values() {
    local names=()
    case $1 in
        installed) mapfile -t names < <(_vesk_query "$3"/var/lib/vesk/local.db "SELECT name FROM packages ORDER BY name") ;;
        available) mapfile -t names < <(_vesk_query "$3"/var/cache/vesk/sync.db "SELECT DISTINCT name FROM repo_cache ORDER BY name") ;;
        known)
            mapfile -t names < <({
                _vesk_query "$3"/var/lib/vesk/local.db "SELECT name FROM packages ORDER BY name"
                _vesk_query "$3"/var/cache/vesk/sync.db "SELECT DISTINCT name FROM repo_cache ORDER BY name"
            } | LC_ALL=C sort -u) ;;
        archives)
            if [[ $2 == */* || $2 == .* ]]; then
                # A path: an archive on disk.
                _vesk_reply_paths -f "$2"
                return
            fi
            mapfile -t names < <({
                _vesk_query "$3"/var/cache/vesk/sync.db "SELECT DISTINCT name FROM repo_cache ORDER BY name"
                _vesk_query "$3"/var/cache/vesk/sync.db "SELECT DISTINCT target_name FROM repo_relations WHERE kind = 'provides'"
            } | LC_ALL=C sort -u) ;;
        files) _vesk_reply_paths -f "$2"; return ;;
        folders) _vesk_reply_paths -d "$2"; return ;;
        shells) names=(bash zsh fish) ;;
        commands) names=(add update upgrade remove list info files owner search lock check why tree history completion) ;;
    esac
    _vesk_reply "$2" "${names[@]}"
}

_vesk() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} at command root
    root=$(_vesk_root)
    at=$(_vesk_command_index)
    command=${COMP_WORDS[at]}
    ((at == COMP_CWORD)) && command=""
    case $command:$prev in
        *:-r | *:--root) _vesk_values folders "$cur" "$root"; return ;;
        add:--locked) _vesk_values files "$cur" "$root"; return ;;
        tree:--depth) _vesk_values nothing "$cur" "$root"; return ;;
    esac
    case $command in
        "")
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -r --root -h --help -V --version
            else
                _vesk_reply "$cur" add update upgrade remove list info files owner search lock check why tree history completion help
            fi ;;
        add)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -f --force -n --dry-run --locked -h --help
            else
                _vesk_values archives "$cur" "$root"
            fi ;;
        update)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help
            else
                _vesk_values nothing "$cur" "$root"
            fi ;;
        upgrade)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help
            else
                _vesk_values nothing "$cur" "$root"
            fi ;;
        remove)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --orphans -n --dry-run -h --help
            else
                _vesk_values installed "$cur" "$root"
            fi ;;
        list)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --upgradable --orphans --json -h --help
            else
                _vesk_values nothing "$cur" "$root"
            fi ;;
        info)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --json -h --help
            else
                _vesk_values known "$cur" "$root"
            fi ;;
        files)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --json -h --help
            else
                _vesk_values installed "$cur" "$root"
            fi ;;
        owner)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --json -h --help
            else
                _vesk_values files "$cur" "$root"
            fi ;;
        search)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --json -h --help
            else
                _vesk_values nothing "$cur" "$root"
            fi ;;
        lock)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --json -h --help
            else
                _vesk_values nothing "$cur" "$root"
            fi ;;
        check)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -q --quiet --json -h --help
            else
                _vesk_values installed "$cur" "$root"
            fi ;;
        why)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --json -h --help
            elif _vesk_has_value "$at"; then
                COMPREPLY=()
            else
                _vesk_values installed "$cur" "$root"
            fi ;;
        tree)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --reverse --depth --dot -h --help
            elif _vesk_has_value "$at"; then
                COMPREPLY=()
            else
                _vesk_values known "$cur" "$root"
            fi ;;
        history)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" --json -h --help
            elif _vesk_has_value "$at"; then
                COMPREPLY=()
            else
                _vesk_values nothing "$cur" "$root"
            fi ;;
        completion)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" -h --help
            elif _vesk_has_value "$at"; then
                COMPREPLY=()
            else
                _vesk_values shells "$cur" "$root"
            fi ;;
        help)
            if [[ $cur == -* ]]; then
                _vesk_reply "$cur" 
            elif _vesk_has_value "$at"; then
                COMPREPLY=()
            else
                _vesk_values commands "$cur" "$root"
            fi ;;
        *)
            COMPREPLY=() ;;
    esac
}
complete -F _vesk vesk
