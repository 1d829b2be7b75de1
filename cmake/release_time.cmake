# The time of the commit that a source release, or any git archive of the
# sources, was made of, in seconds since 1970: git archive writes it in
# (export-subst in .gitattributes), and the packages built from the release
# carry it where there is no git.  In a checkout it is no number.
set(STAPEL_RELEASE_TIME "$Format:%ct$")
