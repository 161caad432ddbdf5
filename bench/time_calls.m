## time_calls (REPEATS, FILE...) - time recorded module calls through Octave.
## Each FILE holds one call as save_call.m or compare.py wrote it; prints
## "octave NAME FILE MS" with the median of REPEATS runs.
function time_calls (repeats, varargin)
  for k = 1:numel (varargin)
    [name, nout, args] = load_call (varargin{k});
    fn = str2func (name);
    outs = cell (1, max (nout, 1));
    t = zeros (1, repeats);
    for r = 1:repeats
      tic; [outs{:}] = fn (args{:}); t(r) = toc;
    endfor
    printf ("octave %s %s %.4f\n", name, varargin{k}, 1000 * median (t));
  endfor
endfunction

function [name, nout, args] = load_call (file)
  classes = {6, "double"; 7, "single"; 8, "int8"; 9, "uint8"; 10, "int16"; 4, "char"};
  f = fopen (file, "rb");
  magic = fread (f, 8, "char=>char").';
  if (! strcmp (magic, "KSCALL01"))
    error ("time_calls: %s is not a recorded call", file);
  endif
  len = fread (f, 1, "int32");
  name = fread (f, len, "char=>char").';
  hdr = fread (f, 2, "int32");
  nout = hdr(1);
  args = cell (1, hdr(2));
  for k = 1:hdr(2)
    ch = fread (f, 2, "int32");
    dims = fread (f, ch(2), "int64").';
    c = classes{[classes{:, 1}] == ch(1), 2};
    if (strcmp (c, "char"))
      a = char (fread (f, prod (dims), "uint16"));
    else
      a = fread (f, prod (dims), [c "=>" c]);
    endif
    args{k} = reshape (a, dims);
  endfor
  fclose (f);
endfunction
