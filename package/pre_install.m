function pre_install(desc)
%PRE_INSTALL  Run by pkg install before it compiles the package: say what comes.
%   The compiler's own output is kept by pkg unless 'pkg install -verbose' is
%   used; the Makefile of src/ names each part on stderr as it is built.
fprintf(['%s %s: compiling the extension modules and the native parts with mkoctfile ' ...
         '(half a minute or so); each is named when it is built\n'], desc.name, desc.version);
end
