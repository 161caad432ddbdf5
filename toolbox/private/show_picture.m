function h = show_picture(J, who, caption)
%SHOW_PICTURE  Show an RGB array in the current axes, one image pixel per data unit.
%   H = SHOW_PICTURE(J, WHO, CAPTION) draws J with IMAGE in the current axes (a
%   new figure when there is none, as PLOT does), with the axes fitted to the
%   image and hidden, and CAPTION as the title; H is the image object, whose
%   CData is J itself. WHO names the caller in the error raised where no figure
%   can be shown (no display, no graphics toolkit): the array is still there to
%   be asked for.
try
  h = image(J);
  axis image off;
  title(caption);
  drawnow;
catch err
  error(['keysift:' who ':noDisplay'], ...
        '%s: cannot show the picture here (%s); ask for the array instead, J = %s(...), and save it with imwrite', ...
        who, err.message, who);
end
end
