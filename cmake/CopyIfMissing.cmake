# Copies SRC to DST unless DST exists already (the user's own lists win).
if(NOT EXISTS "${DST}")
  file(COPY_FILE "${SRC}" "${DST}")
endif()
