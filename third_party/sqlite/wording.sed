# SPDX-License-Identifier: MIT
# Our wording over a few of the amalgamation's comments and two of its
# window-function error texts, applied by regenerate.sh after every rebuild
# (sed -E). Each rule is anchored on the words around the one it changes, so
# a release that rewords the place leaves it alone rather than breaking it.
s/(is a drive )[a-z]+( \(e\.g\. "C:"\))/\1letter\2/
s/^(  \*\* )[a-z]+( into a max size:)/\1field\2/
s/(The )[a-z]+( says there are three possible values for flags)/\1documentation\2/
s/(do that, according to the )[a-z]+(, but no memcpy)/\1C standard\2/
s/"unsupported frame [a-z]+"/"unsupported frame definition"/
s/(updates \*pWin according to the base )[a-z]+/\1definition/
s/(zErr = "frame )[a-z]+(";)/\1definition\2/
s/(FTS4 arguments are column )[a-z]+( of the following form)/\1definitions\2/
s/(If there is a tokenizer )[a-z]+( included in the arguments)/\1definition\2/
s/(Check if this is a tokenizer )[a-z]+/\1definition/
s/(Allow abbreviated JSON path )[a-z]+/\1expressions/
s/(contains a rank\(\) function )[a-z]+\./\1definition./
