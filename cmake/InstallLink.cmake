# A link in bin/ to the installed program, made at install time (also into
# a package's staging folder).
function(tavrelle_install_link program)
  install(CODE "
    set(_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${_bin}\")
    file(CREATE_LINK \"../${TAVRELLE_INSTALL_DIR}/${program}\" \"\${_bin}/${program}\" SYMBOLIC)
    message(STATUS \"Installing: \${_bin}/${program}\")")
endfunction()
