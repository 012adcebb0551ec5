# bash completion for kelvorn. The verbs and options offered are the ones the
# command's own --help lists, so they cannot drift from the command.

# Words of one section of `kelvorn VERB... --help`: "subcommands" gives the
# verbs below it, "options" every spelling of every option, "=OPTION" the
# values that option takes when the help lists them ("TEXT:{nt,9x}").
_kelvorn_help_words() {
  local command=$1 section=$2
  shift 2
  "$command" "$@" --help 2>/dev/null | awk -v want="$section" '
    /^[A-Z][a-z]*:$/ { section = tolower(substr($0, 1, length($0) - 1)); next }
    section == "subcommands" && want == "subcommands" && /^  [a-z]/ { print $1 }
    section == "options" && /^  -/ {
      n = split($1, names, ",")
      for (i = 1; i <= n; i++) {
        if (want == "options") print names[i]
        if (want == "=" names[i] && match($0, /:\{[^}]*\}/)) {
          count = split(substr($0, RSTART + 2, RLENGTH - 3), values, ",")
          for (j = 1; j <= count; j++) print values[j]
        }
      }
    }'
}

_kelvorn() {
  local command=$1 cur=${COMP_WORDS[COMP_CWORD]}
  local verbs=() word i below
  COMPREPLY=()
  # The verb path typed so far: each word that names a verb below the last.
  below=$(_kelvorn_help_words "$command" subcommands)
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ $word == -* || -z $below ]] && continue
    if grep -qxF -- "$word" <<<"$below"; then
      verbs+=("$word")
      below=$(_kelvorn_help_words "$command" subcommands "${verbs[@]}")
    fi
  done
  local previous=${COMP_WORDS[COMP_CWORD - 1]} choices=
  [[ $previous == -* ]] && choices=$(_kelvorn_help_words "$command" "=$previous" "${verbs[@]}")
  if [[ -n $choices ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$choices" -- "$cur")
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_kelvorn_help_words "$command" options "${verbs[@]}")" -- "$cur")
  elif [[ -n $below ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$below" -- "$cur")
  else
    # Paths, images, .reg files, reports: the shell's own file names.
    compopt -o default
  fi
}

complete -F _kelvorn kelvorn
