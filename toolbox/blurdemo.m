## -*- texinfo -*-
## @deftypefn {} {} blurdemo (@var{infile}, @var{outfile})
## Smooth the image @var{infile} at increasing scales with @code{gaussblur} and
## write the levels side by side to the PNG file @var{outfile}.
## @end deftypefn
function blurdemo (infile, outfile)
  I = double (imread (infile)) / 255;
  if (ndims (I) == 3)
    I = 0.2989 * I(:,:,1) + 0.5870 * I(:,:,2) + 0.1140 * I(:,:,3);
  endif
  sigmas = [1.6 3.2 6.4];
  levels = {I};
  tic;
  for s = sigmas
    levels{end+1} = gaussblur (I, s);
  endfor
  t = toc;
  imwrite ([levels{:}], outfile);
  printf ("blurdemo: %dx%d image smoothed at S = %s in %.1f ms; levels written to %s\n", ...
          rows (I), columns (I), mat2str (sigmas), 1000 * t, outfile);
endfunction
