# Writes what rulesctl makes from its own help texts into the build's share
# folder: the manual pages rulesctl(1) and Rules(8) and the bash completion.
#   cmake -DRULESCTL=path/to/rulesctl -DSHARE=build/share -P reference.cmake
function(write_from_rulesctl output)
  get_filename_component(folder ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${RULESCTL} help ${ARGN} OUTPUT_FILE ${output}.new RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    file(REMOVE ${output}.new)
    message(FATAL_ERROR "rulesctl help ${ARGN} failed (${code})")
  endif()
  file(RENAME ${output}.new ${output})
endfunction()

write_from_rulesctl(${SHARE}/man/man1/rulesctl.1 --man rulesctl)
write_from_rulesctl(${SHARE}/man/man8/Rules.8 --man Rules)
write_from_rulesctl(${SHARE}/bash-completion/completions/rulesctl --bash-completion)
