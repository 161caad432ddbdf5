## save_call (FILE, NAME, NOUT, ARGS...) - record one module call for bench_replay:
## the module's name, the outputs asked for, and each input's class, size and data.
function save_call (file, name, nout, varargin)
  ids = struct ("double", 6, "single", 7, "int8", 8, "uint8", 9, "int16", 10, "char", 4);
  f = fopen (file, "wb");
  fwrite (f, "KSCALL01", "char");
  fwrite (f, numel (name), "int32");
  fwrite (f, name, "char");
  fwrite (f, [nout, numel(varargin)], "int32");
  for k = 1:numel (varargin)
    a = varargin{k};
    c = class (a);
    fwrite (f, [ids.(c), ndims(a)], "int32");
    fwrite (f, size (a), "int64");
    if (ischar (a))
      fwrite (f, double (a), "uint16");
    else
      fwrite (f, a, c);
    endif
  endfor
  fclose (f);
endfunction
