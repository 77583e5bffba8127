# Run by CPack on the staged package. What a /usr install puts in usr/etc
# and usr/lib/systemd goes to etc and lib/systemd, where Debian 12 keeps
# them; and the programs, already stripped, lose the compiler's notes as
# Debian's own packages do.
file(GLOB staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(root IN LISTS CPACK_TEMPORARY_INSTALL_DIRECTORY staged)
  if(IS_DIRECTORY "${root}/usr/etc")
    file(RENAME "${root}/usr/etc" "${root}/etc")
    file(MAKE_DIRECTORY "${root}/lib")
    file(RENAME "${root}/usr/lib/systemd" "${root}/lib/systemd")
    file(GLOB programs "${root}/usr/bin/*" "${root}/usr/lib/nagios/plugins/*")
    foreach(program IN LISTS programs)
      execute_process(COMMAND "${CPACK_SEATWATCH_OBJCOPY}" --remove-section=.comment
        --remove-section=.note "${program}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()
endforeach()
