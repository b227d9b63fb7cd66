# bash completion for parvane-build: its options, the subcommands inspect,
# keygen and verify, and the files and directories that its operands and
# option values name.
# Installed as share/bash-completion/completions/parvane-build, where
# bash-completion loads it the first time the command is completed.

_parvane_build() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits --output=FILE at the '=': complete the value of the option
  # before it.
  if [[ $cur == = ]]; then
    cur=""
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local options="-o --output -c --stdout -f --force --from -j --jobs --threads --target --engine --title
    --password-file --verify-first --no-verify-first --search-subdirs --backup-suffix
    --delete-backup --skip-special --specials --owners --no-xattrs -x --one-file-system --exclude --exclude-from --config
    --no-renames --no-undo --compat --strict-names
    --no-portable-names --level -q --quiet
    --progress --no-progress -v --verbose -h --help -V --version --sign --sign-password-file
    --public-key --secret-key --no-password --signature"
  local inspect_options="--list -v --verbose --json -h --help"
  local keygen_options="-p --public-key -s --secret-key -W --no-password -f --force -h --help"
  local verify_options="-p --public-key -x --signature -q --quiet -h --help"
  COMPREPLY=()

  if [[ ${COMP_WORDS[1]-} == inspect ]] && ((COMP_CWORD > 1)); then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$inspect_options" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
  fi
  if [[ ${COMP_WORDS[1]-} == keygen || ${COMP_WORDS[1]-} == verify ]] && ((COMP_CWORD > 1)); then
    if [[ $cur == -* ]]; then
      local sub_options=$keygen_options
      [[ ${COMP_WORDS[1]} == verify ]] && sub_options=$verify_options
      mapfile -t COMPREPLY < <(compgen -W "$sub_options" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return 0
  fi

  case $prev in
    -o | --output | --engine | --password-file | --sign | --sign-password-file | --exclude-from)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0 ;;
    --from)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return 0 ;;
    --target)
      mapfile -t COMPREPLY < <(compgen -W "linux-x86_64 linux-arm64 linux-armhf linux-i386" -- "$cur")
      return 0 ;;
    --level)
      mapfile -t COMPREPLY < <(compgen -W "1 2 3 4 5 6 7 8 9" -- "$cur")
      return 0 ;;
    -j | --jobs | --threads | --title | --backup-suffix | --exclude | --config)
      return 0 ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return 0
  fi
  # The operands are the two trees; the first word may be the subcommand.
  ((COMP_CWORD == 1)) && mapfile -t COMPREPLY < <(compgen -W "inspect keygen verify" -- "$cur")
  local dirs
  mapfile -t dirs < <(compgen -d -- "$cur")
  COMPREPLY+=("${dirs[@]}")
  return 0
}
complete -o filenames -F _parvane_build parvane-build
